import { render } from "preact";
import "./components/theme.css";
import { App } from "./app/App";
import { handOverStaticSplash } from "./app/splash";
import { adoptPageToken } from "./lib/bridge";
import { I18nProvider } from "./lib/i18n";

adoptPageToken();
const root = document.getElementById("root");
if (root) {
  render(
    <I18nProvider>
      <App />
    </I18nProvider>,
    root,
  );
}
handOverStaticSplash();
