(function () {
  "use strict";
  const SCOPE = "qb-preview-review";
  const VERSION = 1;
  const script = document.currentScript;
  if (!script || !script.src || window.parent === window) return;

  const scriptUrl = new URL(script.src, location.href);
  const LOOPBACK = ["127.0.0.1", "localhost", "[::1]"];
  const allowedOrigins = new Set([scriptUrl.origin]);
  if (LOOPBACK.includes(scriptUrl.hostname) || LOOPBACK.includes("[" + scriptUrl.hostname + "]")) {
    const port = scriptUrl.port ? ":" + scriptUrl.port : "";
    for (const host of LOOPBACK) allowedOrigins.add(scriptUrl.protocol + "//" + host + port);
  }
  const documentId =
    window.crypto && typeof window.crypto.randomUUID === "function"
      ? window.crypto.randomUUID()
      : "preview-document-" + Date.now() + "-" + Math.random().toString(36).slice(2);

  let ownerOrigin = scriptUrl.origin;
  let channelId = null;
  let pickMode = "none";
  let pending = null;
  let activeAnchor = null;
  const selections = new Map();
  const markers = new Map();
  let sequence = 0;
  let host = null;
  let root = null;
  let hover = null;
  let label = null;
  let commentButton = null;
  let regionPicker = null;

  const post = (type, fields) => {
    if (!channelId) return;
    const message = Object.assign({ scope: SCOPE, version: VERSION, type, channelId }, fields);
    window.parent.postMessage(message, ownerOrigin);
  };

  // ---- texts and descriptions

  const cut = (text, max) => (text.length > max ? text.slice(0, max) : text);
  const isEditable = (node) => {
    const element = node && (node.nodeType === 1 ? node : node.parentElement);
    if (!element) return false;
    return !!element.closest("input, textarea, select, [contenteditable]:not([contenteditable='false'])");
  };
  const safeText = (element, max) => {
    if (!element) return "";
    const clone = element.cloneNode(true);
    if (clone.querySelectorAll) {
      for (const field of clone.querySelectorAll("input, textarea, select, script, style")) field.remove();
    }
    if (isEditable(element)) return "";
    return cut((clone.textContent || "").replace(/\s+/g, " ").trim(), max);
  };
  const headingOf = (element) => {
    if (!element) return "";
    const enclosing = element.closest && element.closest("h1, h2, h3, h4, h5, h6");
    if (enclosing) return safeText(enclosing, 240);
    let last = null;
    for (const heading of document.querySelectorAll("h1, h2, h3, h4, h5, h6")) {
      if (heading.compareDocumentPosition(element) & Node.DOCUMENT_POSITION_FOLLOWING) last = heading;
      else break;
    }
    return last ? safeText(last, 240) : "";
  };
  const pageInfo = () => ({
    path: location.pathname,
    hash: location.hash,
    title: cut(document.title || "", 240),
  });
  const elementInfo = (element) => {
    const info = { tag: element.tagName.toLowerCase() };
    const id = element.getAttribute("id");
    const testId = element.getAttribute("data-testid");
    const role = element.getAttribute("role");
    const ariaLabel = element.getAttribute("aria-label");
    if (id) info.id = cut(id, 240);
    if (testId) info.testId = cut(testId, 240);
    if (role) info.role = cut(role, 240);
    if (ariaLabel) info.label = cut(ariaLabel, 240);
    if (id) info.selector = "#" + CSS.escape(id);
    else if (testId) info.selector = '[data-testid="' + CSS.escape(testId) + '"]';
    info.text = safeText(element, 320);
    return info;
  };
  const lineNumbers = (text) => {
    const source = document.getElementById("markdown-source");
    if (!source || !text) return {};
    let markdown;
    try {
      markdown = JSON.parse(source.textContent || "");
    } catch (_) {
      return {};
    }
    if (typeof markdown !== "string") return {};
    const first = markdown.indexOf(text);
    if (first < 0 || markdown.indexOf(text, first + 1) >= 0) return {};
    const startLine = markdown.slice(0, first).split("\n").length;
    return { startLine, endLine: startLine + (text.split("\n").length - 1) };
  };

  // ---- geometry

  const plainRect = (r) => ({ x: r.left, y: r.top, width: r.width, height: r.height });
  const selectionElement = (selection) => {
    if (selection.kind === "text") {
      const node = selection.range.startContainer;
      return node.nodeType === 1 ? node : node.parentElement;
    }
    return selection.element;
  };
  const hiddenInDetails = (element) => {
    for (let details = element.closest("details"); details; details = details.parentElement && details.parentElement.closest("details")) {
      if (!details.open) {
        const summary = details.querySelector(":scope > summary");
        if (!summary || !summary.contains(element)) return true;
      }
    }
    return false;
  };
  const rectOf = (selection) => {
    const element = selectionElement(selection);
    if (!element || !element.isConnected || hiddenInDetails(element)) return null;
    if (selection.kind === "text") return plainRect(selection.range.getBoundingClientRect());
    if (selection.kind === "region") {
      const r = element.getBoundingClientRect();
      return { x: r.left + selection.offset.x, y: r.top + selection.offset.y, width: selection.width, height: selection.height };
    }
    return plainRect(element.getBoundingClientRect());
  };
  const hasArea = (rect) => rect && rect.width > 0 && rect.height > 0;
  const inView = (rect) =>
    rect.x < window.innerWidth && rect.y < window.innerHeight && rect.x + rect.width > 0 && rect.y + rect.height > 0;

  // ---- overlay

  const STYLE =
    ":host{all:initial}" +
    ".qb-hover{position:fixed;pointer-events:none;border:2px solid #0ea5a4;background:rgba(14,165,164,.08);z-index:2147483646}" +
    ".qb-label{position:fixed;pointer-events:none;font:12px system-ui,sans-serif;background:#0f172a;color:#fff;padding:2px 6px;border-radius:4px;z-index:2147483647;white-space:nowrap}" +
    ".qb-comment{position:fixed;width:72px;height:28px;font:13px system-ui,sans-serif;border-radius:6px;border:1px solid #0ea5a4;background:#0ea5a4;color:#fff;cursor:pointer;z-index:2147483647}" +
    ".qb-highlight{position:fixed;pointer-events:none;background:rgba(250,204,21,.25);border-radius:2px;z-index:2147483645}" +
    ".qb-marker{position:fixed;width:26px;height:26px;border-radius:50%;border:none;background:#0ea5a4;color:#fff;display:flex;align-items:center;justify-content:center;cursor:pointer;z-index:2147483647;padding:0}" +
    ".qb-marker svg{width:14px;height:14px;fill:none;stroke:currentColor;stroke-width:2}" +
    ".qb-marker.qb-focus{box-shadow:0 0 0 3px rgba(14,165,164,.45)}" +
    ".qb-connector{position:fixed;height:2px;width:14px;background:#0ea5a4;pointer-events:none;z-index:2147483646}" +
    ".qb-region-overlay{position:fixed;inset:0;cursor:crosshair;z-index:2147483647;background:rgba(15,23,42,.08)}" +
    ".qb-region-overlay.qb-busy{cursor:wait}" +
    ".qb-region-box{position:fixed;border:2px dashed #0ea5a4;background:rgba(14,165,164,.1)}" +
    ".qb-region-status{position:fixed;left:50%;top:12px;transform:translateX(-50%);font:12px system-ui,sans-serif;background:#0f172a;color:#fff;padding:4px 10px;border-radius:999px}" +
    "[hidden]{display:none!important}";

  const makeOverlay = () => {
    if (host) return;
    host = document.createElement("qb-preview-review");
    root = host.attachShadow({ mode: "closed" });
    const style = document.createElement("style");
    style.textContent = STYLE;
    hover = document.createElement("div");
    hover.className = "qb-hover";
    hover.hidden = true;
    label = document.createElement("div");
    label.className = "qb-label";
    label.hidden = true;
    commentButton = document.createElement("button");
    commentButton.type = "button";
    commentButton.className = "qb-comment";
    commentButton.textContent = "Comment";
    commentButton.hidden = true;
    commentButton.addEventListener("pointerdown", (event) => {
      event.preventDefault();
      event.stopPropagation();
    });
    commentButton.addEventListener("mousedown", (event) => event.preventDefault());
    commentButton.addEventListener("click", confirmTextPick);
    root.append(style, hover, label, commentButton);
    document.documentElement.appendChild(host);
    regionPicker = createPreviewRegionPicker({
      root,
      host,
      renderer: qbPreviewHtml2canvas,
      onPicked: regionPicked,
      onError: (message) => {
        pickMode = "none";
        post("capture-error", { message });
      },
      onCancel: () => {
        pickMode = "none";
        post("cancel");
      },
    });
    installListeners();
  };
  const inOverlay = (event) => host && event.composedPath().includes(host);

  // ---- picks

  const newSelection = (selection) => {
    sequence += 1;
    const id = "selection-" + sequence;
    selections.set(id, selection);
    return id;
  };
  const setActive = (id, selection, onVisible) => {
    activeAnchor = { id, selection, activateOnVisible: !!onVisible };
    requestUpdate();
  };
  const hideHover = () => {
    if (hover) hover.hidden = true;
    if (label) label.hidden = true;
  };
  const dropPending = (notify) => {
    if (pending && selections.get(pending.id) === pending.selection) selections.delete(pending.id);
    pending = null;
    activeAnchor = null;
    pickMode = "none";
    hideHover();
    if (commentButton) commentButton.hidden = true;
    if (regionPicker) regionPicker.cancel();
    if (notify) post("cancel");
  };

  const textAnchor = (text, element) =>
    Object.assign(
      { kind: "text", text: cut(text.trim(), 2000), heading: headingOf(element), page: pageInfo(), element: elementInfo(element) },
      lineNumbers(text.trim()),
    );

  function onSelectionChange() {
    if (!channelId || pickMode !== "none" || (activeAnchor && pending && activeAnchor.id === pending.id)) return;
    const selection = document.getSelection();
    if (!selection || selection.rangeCount === 0 || selection.isCollapsed) return hideComment();
    if (isEditable(document.activeElement)) return hideComment();
    const text = selection.toString();
    const range = selection.getRangeAt(0).cloneRange();
    if (!text.trim() || isEditable(range.startContainer) || isEditable(range.endContainer)) return hideComment();
    const element = range.startContainer.nodeType === 1 ? range.startContainer : range.startContainer.parentElement;
    const picked = { kind: "text", range };
    if (pending) selections.delete(pending.id);
    const id = newSelection(picked);
    pending = { id, selection: picked, message: { selectionId: id, rect: null, anchor: textAnchor(text, element) } };
    placeComment(range.getBoundingClientRect());
  }
  function hideComment() {
    if (commentButton) commentButton.hidden = true;
  }
  function placeComment(r) {
    commentButton.hidden = false;
    commentButton.style.left = Math.min(window.innerWidth - 88, Math.max(4, r.right - 72)) + "px";
    commentButton.style.top = Math.min(window.innerHeight - 36, Math.max(4, r.bottom + 6)) + "px";
  }
  function confirmTextPick(event) {
    event.preventDefault();
    event.stopPropagation();
    if (!pending) return;
    pending.message.rect = rectOf(pending.selection);
    setActive(pending.id, pending.selection, false);
    post("anchor-picked", pending.message);
    hideComment();
  }

  const onPointerMove = (event) => {
    if (pickMode !== "element" || inOverlay(event)) return;
    const element = document.elementFromPoint(event.clientX, event.clientY);
    if (!element || element === host) return hideHover();
    const r = element.getBoundingClientRect();
    Object.assign(hover.style, { left: r.left + "px", top: r.top + "px", width: r.width + "px", height: r.height + "px" });
    hover.hidden = false;
    const name = element.getAttribute("id")
      ? "#" + element.getAttribute("id")
      : element.getAttribute("aria-label") || safeText(element, 120);
    label.textContent = cut("<" + element.tagName.toLowerCase() + "> " + name, 120);
    label.hidden = false;
    const width = label.getBoundingClientRect().width;
    label.style.left = Math.max(4, Math.min(r.left, window.innerWidth - width - 4)) + "px";
    label.style.top = Math.max(4, r.top - 24) + "px";
  };
  const swallow = (event) => {
    if (pickMode !== "element" || event.button !== 0 || inOverlay(event)) return false;
    event.preventDefault();
    event.stopPropagation();
    return true;
  };
  const onPointerDown = (event) => {
    if (swallow(event)) return;
    if (!inOverlay(event) && pending && !activeAnchor) dropPending(false);
  };
  const onClick = (event) => {
    if (!swallow(event)) return;
    const element = document.elementFromPoint(event.clientX, event.clientY);
    if (!element || !hasArea(element.getBoundingClientRect())) return;
    pickMode = "none";
    hideHover();
    const picked = { kind: "element", element };
    if (pending) selections.delete(pending.id);
    const id = newSelection(picked);
    const text = cut(element.textContent || "", 2000);
    const anchor = Object.assign(
      { kind: "element", text: safeText(element, 320), heading: headingOf(element), page: pageInfo(), element: elementInfo(element) },
      lineNumbers(text),
    );
    pending = { id, selection: picked, message: { selectionId: id, rect: rectOf(picked), anchor } };
    setActive(id, picked, false);
    post("anchor-picked", pending.message);
  };
  function regionPicked(result) {
    pickMode = "none";
    const target = result.target && result.target !== host ? result.target : null;
    const offset = { x: 0, y: 0 };
    if (target) {
      const r = target.getBoundingClientRect();
      offset.x = result.rect.x - r.left;
      offset.y = result.rect.y - r.top;
    }
    const picked = {
      kind: "region",
      element: target,
      offset,
      width: result.rect.width,
      height: result.rect.height,
      documentPoint: result.documentPoint,
    };
    if (pending) selections.delete(pending.id);
    const id = newSelection(picked);
    const width = Math.round(result.rect.width);
    const height = Math.round(result.rect.height);
    const anchor = {
      kind: "region",
      text: "Screenshot region " + width + " \u00d7 " + height,
      heading: headingOf(target),
      region: { width, height },
      page: pageInfo(),
    };
    pending = { id, selection: picked, message: { selectionId: id, rect: result.rect, anchor, screenshot: result.screenshot } };
    setActive(id, picked, false);
    post("anchor-picked", pending.message);
  }

  // ---- markers

  const ICON =
    '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M21 15a4 4 0 0 1-4 4H8l-5 3V7a4 4 0 0 1 4-4h10a4 4 0 0 1 4 4z"/></svg>';
  const removeMarker = (id) => {
    const marker = markers.get(id);
    if (!marker) return;
    if (marker.highlight) marker.highlight.remove();
    if (marker.connector) marker.connector.remove();
    marker.button.remove();
    markers.delete(id);
    if (activeAnchor && activeAnchor.id === id) activeAnchor = null;
  };
  const setMarker = (markerId, selectionId) => {
    const selection = selections.get(selectionId);
    if (!selection || typeof markerId !== "string" || !markerId) return;
    removeMarker(markerId);
    selections.delete(selectionId);
    if (pending && pending.id === selectionId) pending = null;
    if (activeAnchor && activeAnchor.id === selectionId) activeAnchor = null;
    const selectionNow = document.getSelection();
    if (selectionNow) selectionNow.removeAllRanges();
    hideComment();
    const region = selection.kind === "region";
    if (region && !selection.element) return;
    const button = document.createElement("button");
    button.type = "button";
    button.className = "qb-marker";
    button.setAttribute("aria-label", "Open comment");
    button.innerHTML = ICON;
    const marker = { selection, button, region, highlight: null, connector: null };
    if (region) {
      marker.connector = document.createElement("div");
      marker.connector.className = "qb-connector";
      root.appendChild(marker.connector);
    } else {
      marker.highlight = document.createElement("div");
      marker.highlight.className = "qb-highlight";
      root.appendChild(marker.highlight);
    }
    button.addEventListener("click", (event) => {
      event.preventDefault();
      event.stopPropagation();
      if (pending) dropPending(false);
      setActive(markerId, selection, false);
      post("marker-activate", { markerId, rect: rectOf(selection) });
    });
    root.appendChild(button);
    markers.set(markerId, marker);
    requestUpdate();
  };
  const placeMarker = (marker) => {
    const rect = rectOf(marker.selection);
    const show = hasArea(rect);
    if (!marker.region) {
      marker.highlight.hidden = marker.button.hidden = !show;
      if (!show) return;
      Object.assign(marker.highlight.style, { left: rect.x + "px", top: rect.y + "px", width: rect.width + "px", height: rect.height + "px" });
      marker.button.style.left = Math.max(4, rect.x + rect.width - 13) + "px";
      marker.button.style.top = Math.max(4, rect.y - 13) + "px";
      return;
    }
    const element = marker.selection.element;
    const r = element && element.isConnected ? element.getBoundingClientRect() : null;
    const visible = show && r && inView(plainRect(r));
    marker.button.hidden = marker.connector.hidden = !visible;
    if (!visible) return;
    const top = Math.max(4, Math.min(window.innerHeight - 30, r.top));
    let left;
    if (r.left >= 44) {
      left = Math.max(4, r.left - 40);
      marker.connector.style.left = left + 26 + "px";
    } else {
      left = Math.min(window.innerWidth - 30, r.right + 14);
      marker.connector.style.left = left - 14 + "px";
    }
    marker.button.style.left = left + "px";
    marker.button.style.top = top + "px";
    marker.connector.style.top = top + 12 + "px";
  };
  const focusMarker = (markerId) => {
    const marker = markers.get(markerId);
    if (!marker) return;
    const rect = rectOf(marker.selection);
    if (!hasArea(rect)) return;
    setActive(markerId, marker.selection, true);
    const element = selectionElement(marker.selection);
    element.scrollIntoView({ behavior: "smooth", block: "center" });
    marker.button.classList.add("qb-focus");
    setTimeout(() => marker.button.classList.remove("qb-focus"), 1200);
  };

  // ---- updates

  let frame = 0;
  function requestUpdate() {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      update();
    });
  }
  function update() {
    if (pending && commentButton && !commentButton.hidden && pending.selection.kind === "text") {
      placeComment(pending.selection.range.getBoundingClientRect());
    }
    for (const marker of markers.values()) placeMarker(marker);
    if (!activeAnchor) return;
    const anchor = activeAnchor;
    const rect = rectOf(anchor.selection);
    const visible = hasArea(rect) && inView(rect);
    if (anchor.activateOnVisible) {
      if (!visible) return;
      anchor.activateOnVisible = false;
      post("marker-activate", { markerId: anchor.id, rect });
    }
    if (!hasArea(rect) || !visible) {
      activeAnchor = null;
      post("anchor-position", { anchorId: anchor.id, rect: null });
      return;
    }
    post("anchor-position", { anchorId: anchor.id, rect });
  }

  function installListeners() {
    const passive = { passive: true, capture: true };
    window.addEventListener("scroll", requestUpdate, passive);
    window.addEventListener("scrollend", () => {
      if (activeAnchor && activeAnchor.activateOnVisible) activeAnchor.activateOnVisible = false;
      requestUpdate();
    }, passive);
    window.addEventListener("resize", requestUpdate);
    document.addEventListener("toggle", requestUpdate, true);
    document.addEventListener("load", requestUpdate, true);
    document.addEventListener("transitionend", requestUpdate, true);
    document.addEventListener("animationend", requestUpdate, true);
    if (window.ResizeObserver) {
      const observer = new ResizeObserver(requestUpdate);
      observer.observe(document.documentElement);
      if (document.body) observer.observe(document.body);
    }
    if (document.fonts && document.fonts.ready) document.fonts.ready.then(requestUpdate);
    document.addEventListener("selectionchange", onSelectionChange);
    document.addEventListener("pointermove", onPointerMove, true);
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("pointerup", swallow, true);
    document.addEventListener("click", onClick, true);
    document.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && (pending || pickMode !== "none")) dropPending(true);
    }, true);
  }

  // ---- messages

  const onInit = (event, data) => {
    if (data.documentId !== documentId || typeof data.channelId !== "string" || !data.channelId) return;
    if (!channelId) {
      if (!allowedOrigins.has(event.origin)) return;
      ownerOrigin = event.origin;
      channelId = data.channelId;
    } else if (event.origin !== ownerOrigin || data.channelId !== channelId) {
      return;
    }
    makeOverlay();
    post("ready", { capabilities: ["text", "element", "region", "markers"] });
  };
  window.addEventListener("message", (event) => {
    const data = event.data;
    if (event.source !== window.parent || !data || data.scope !== SCOPE || data.version !== VERSION) return;
    if (data.type === "init") return onInit(event, data);
    if (!channelId || event.origin !== ownerOrigin || data.channelId !== channelId) return;
    switch (data.type) {
      case "pick-mode": {
        const mode = data.mode === "region" || data.mode === "element" ? data.mode : "none";
        if (mode !== "none" && pending) dropPending(false);
        pickMode = mode;
        hideHover();
        regionPicker.setActive(mode === "region");
        break;
      }
      case "set-marker":
        setMarker(data.markerId, data.selectionId);
        break;
      case "remove-marker":
        removeMarker(data.markerId);
        break;
      case "focus-marker":
        focusMarker(data.markerId);
        break;
      case "cancel":
        if (pending && pending.id === data.anchorId) dropPending(false);
        break;
      case "close-popover":
        if (activeAnchor && activeAnchor.id === data.anchorId) activeAnchor = null;
        break;
    }
  });

  let hellos = 0;
  const hello = () => {
    if (channelId || hellos >= 12) return;
    hellos += 1;
    window.parent.postMessage({ scope: SCOPE, version: VERSION, type: "hello", documentId }, "*");
    setTimeout(hello, 500);
  };
  hello();
})();
