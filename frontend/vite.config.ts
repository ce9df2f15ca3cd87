import { defineConfig } from "vite";

// One app script, one stylesheet and the lazily loaded scene under /assets/,
// nothing inline: the page runs under a script-src 'self' policy.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: "es2022",
    reportCompressedSize: false,
    // The scene module carries the 3D library; it loads only in the network view.
    chunkSizeWarningLimit: 600,
  },
});
