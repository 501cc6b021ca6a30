
const qbPreviewHtml2canvas = exports.default || exports.html2canvas;
try {
  if (qbPreviewHtml2canvasDescriptor) {
    Object.defineProperty(window, "html2canvas", qbPreviewHtml2canvasDescriptor);
  } else {
    delete window.html2canvas;
  }
} catch (_) {
  // A page that made its global unconfigurable keeps what it has.
}
