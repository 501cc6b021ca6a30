// Chinese texts of the owner's Preview app.
export default {
  "Quillbay Preview": "Quillbay 预览",
  Preview: "预览",
  "Preview not found or expired.": "预览不存在或已过期。",
  "This page's sign-in has ended. Open the preview again from the Previews tab of Quillbay.":
    "此页面的登录已结束。请从 Quillbay 的“预览”标签页重新打开预览。",
  "The preview list could not be loaded: {{reason}}": "无法加载预览列表：{{reason}}",
};
