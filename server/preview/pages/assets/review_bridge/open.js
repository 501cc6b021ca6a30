(() => {
const qbPreviewHtml2canvasDescriptor = Object.getOwnPropertyDescriptor(window, "html2canvas");
const module = { exports: {} };
const exports = module.exports;
