import { lazy, Suspense } from "preact/compat";
import { useEffect, useState } from "preact/hooks";
import { checkSelectedLaunchEntry } from "../lib/commands";
import { appPath } from "../lib/navigation";
import { slugOfPath } from "../screens/preview-app/model";
import { SplashOverlay } from "./splash";
import { MainShell } from "./Shell";

const OnboardingWizard = lazy(() => import("../screens/onboarding").then((m) => ({ default: m.OnboardingWizard })));
const PreviewApp = lazy(() => import("../screens/preview-app").then((m) => ({ default: m.PreviewApp })));

/**
 * The root view: on the preview pages' origin the owner's Preview app; elsewhere the splash until
 * the launch-entry check settles, then the wizard or the shell.
 */
export function App() {
  const previewSlug = slugOfPath(appPath(window.location.pathname));
  if (previewSlug !== null) {
    return (
      <Suspense fallback={<SplashOverlay />}>
        <PreviewApp slug={previewSlug} />
      </Suspense>
    );
  }
  return <WindowApp />;
}

function WindowApp() {
  const [path, setPath] = useState(() => window.location.pathname);
  const [ready, setReady] = useState(false);
  useEffect(() => {
    const onPop = () => setPath(window.location.pathname);
    window.addEventListener("popstate", onPop);
    checkSelectedLaunchEntry()
      .catch(() => undefined)
      .finally(() => setReady(true));
    return () => window.removeEventListener("popstate", onPop);
  }, []);
  if (!ready) return <SplashOverlay />;
  if (appPath(path) === "/onboarding") {
    return (
      <Suspense fallback={<SplashOverlay />}>
        <OnboardingWizard />
      </Suspense>
    );
  }
  return <MainShell />;
}
