(function () {
  "use strict";
  const TAGS = {
    a: ["href", "title"],
    blockquote: [],
    br: [],
    code: ["class"],
    del: [],
    details: ["open"],
    div: ["align"],
    em: [],
    h1: [], h2: [], h3: [], h4: [], h5: [], h6: [],
    hr: [],
    img: ["alt", "src", "title", "width"],
    input: ["checked", "disabled", "type"],
    li: [],
    ol: ["start"],
    p: ["align"],
    pre: [],
    strong: [],
    summary: [],
    table: ["align"],
    tbody: [],
    td: ["align", "width"],
    th: ["align", "width"],
    thead: [],
    tr: [],
    ul: [],
  };
  const ATTRS = Array.from(new Set(Object.values(TAGS).flat()));
  const source = JSON.parse(document.getElementById("markdown-source").textContent);
  const html = marked.parse(source, { gfm: true });
  const fragment = DOMPurify.sanitize(html, {
    ALLOWED_TAGS: Object.keys(TAGS),
    ALLOWED_ATTR: ATTRS,
    ALLOW_ARIA_ATTR: false,
    ALLOW_DATA_ATTR: false,
    RETURN_DOM_FRAGMENT: true,
  });
  const unwrap = (element) => element.replaceWith(...Array.from(element.childNodes));
  const validWidth = (value) => {
    const percent = /^([0-9]+)%$/.exec(value);
    if (percent) return +percent[1] >= 1 && +percent[1] <= 100;
    return /^[0-9]+$/.test(value) && +value >= 1 && +value <= 4096;
  };
  for (const element of Array.from(fragment.querySelectorAll("*"))) {
    const tag = element.tagName.toLowerCase();
    const allowed = TAGS[tag] || [];
    for (const attr of Array.from(element.attributes)) {
      if (!allowed.includes(attr.name)) element.removeAttribute(attr.name);
    }
    const align = element.getAttribute("align");
    if (align !== null && !/^(left|center|right)$/i.test(align)) element.removeAttribute("align");
    const width = element.getAttribute("width");
    if (width !== null && !validWidth(width)) element.removeAttribute("width");
    if (tag === "code") {
      const cls = element.getAttribute("class");
      if (cls !== null && !/^language-[A-Za-z0-9_-]+$/.test(cls)) element.removeAttribute("class");
    } else if (tag === "ol") {
      const start = element.getAttribute("start");
      if (start !== null && !/^-?[0-9]+$/.test(start)) element.removeAttribute("start");
    } else if (tag === "details") {
      if (element.hasAttribute("open")) element.setAttribute("open", "");
    } else if (tag === "input") {
      const checked = element.hasAttribute("checked");
      element.setAttribute("type", "checkbox");
      element.setAttribute("disabled", "");
      if (checked) element.setAttribute("checked", "");
      else element.removeAttribute("checked");
    } else if (tag === "img") {
      const src = element.getAttribute("src") || "";
      let url = null;
      if (/^https:\/\//i.test(src)) {
        try {
          url = new URL(src);
        } catch (_) {
          url = null;
        }
      }
      if (url && url.protocol === "https:" && url.hostname) {
        element.setAttribute("src", url.href);
      } else {
        element.replaceWith(document.createTextNode(element.getAttribute("alt") || ""));
      }
    } else if (tag === "a") {
      const href = element.getAttribute("href");
      let url = null;
      try {
        url = href === null ? null : new URL(href, location.href);
      } catch (_) {
        url = null;
      }
      if (url && ["http:", "https:", "mailto:"].includes(url.protocol)) {
        element.setAttribute("href", url.href);
      } else {
        unwrap(element);
      }
    }
  }
  document.getElementById("content").replaceChildren(fragment);
})();
