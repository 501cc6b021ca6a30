// Chinese texts of the Previews tab.
export default {
  Previews: "预览",
  Refresh: "刷新",
  "No active previews. Ask your coding agent to run preview.": "没有活动的预览。请让你的编程智能体运行预览。",
  "Close (kills dev server)": "关闭（会结束开发服务器）",
  Close: "关闭",
  Local: "本地",
  "Tunnel · owner": "隧道 · 所有者",
  "Tunnel · share": "隧道 · 分享",
  Unavailable: "不可用",
  "Tunnel not running": "隧道未运行",
  "Access code expired": "访问码已过期",
  "The tunnel forwards the main port only; previews are not reachable through it":
    "隧道只转发主端口，无法通过它访问预览",
  "The preview pages are not being served": "预览页面当前未提供服务",
  "Access code: ": "访问码：",
  "Copy share message": "复制分享消息",
  Copied: "已复制",
  "Copy failed": "复制失败",
  "Access code: {{code}} (reusable by multiple viewers until expiry)\nQuillbay Preview: {{title}}\n{{url}}\nExpires: {{expires}}":
    "访问码：{{code}}（到期前可供多位访客重复使用）\nQuillbay 预览：{{title}}\n{{url}}\n到期时间：{{expires}}",
};
