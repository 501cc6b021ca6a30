import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";
import tailwindcss from "@tailwindcss/vite";

// The page is served by the desktop program under /qb/; the build lands in dist/, from which
// the program's build compresses every file into its asset table.
export default defineConfig({
  base: "/qb/",
  plugins: [preact(), tailwindcss()],
  define: {
    // Address of the latest-release document; empty (the default) turns the release check off.
    __QB_RELEASE_API_URL__: JSON.stringify(process.env.QB_RELEASE_API_URL ?? ""),
    __QB_RELEASE_PAGE_URL__: JSON.stringify(process.env.QB_RELEASE_PAGE_URL ?? ""),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: "es2022",
    reportCompressedSize: false,
  },
  server: { port: 5181, strictPort: true },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}", "scripts/**/*.test.{ts,mjs}"],
    restoreMocks: true,
  },
});
