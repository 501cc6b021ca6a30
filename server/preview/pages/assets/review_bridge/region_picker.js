
function createPreviewRegionPicker(options) {
  const root = options.root;
  const overlay = document.createElement("div");
  overlay.className = "qb-region-overlay";
  overlay.hidden = true;
  const box = document.createElement("div");
  box.className = "qb-region-box";
  box.hidden = true;
  const pill = document.createElement("div");
  pill.className = "qb-region-status";
  pill.textContent = "Capturing\u2026";
  pill.hidden = true;
  overlay.append(box, pill);
  root.appendChild(overlay);

  let start = null;
  let pointerId = null;
  let generation = 0;

  const clampPoint = (event) => ({
    x: Math.min(Math.max(event.clientX, 0), window.innerWidth),
    y: Math.min(Math.max(event.clientY, 0), window.innerHeight),
  });
  const rectFrom = (a, b) => ({
    x: Math.min(a.x, b.x),
    y: Math.min(a.y, b.y),
    width: Math.abs(a.x - b.x),
    height: Math.abs(a.y - b.y),
  });
  const drawBox = (rect) => {
    box.hidden = false;
    box.style.left = rect.x + "px";
    box.style.top = rect.y + "px";
    box.style.width = rect.width + "px";
    box.style.height = rect.height + "px";
  };
  const release = () => {
    if (pointerId !== null) {
      try {
        overlay.releasePointerCapture(pointerId);
      } catch (_) {}
    }
    pointerId = null;
    start = null;
    box.hidden = true;
  };
  const cancel = () => {
    generation += 1;
    release();
    overlay.classList.remove("qb-busy");
    pill.hidden = true;
    overlay.hidden = true;
  };

  const captureScale = (rect) => {
    const natural = Math.min(window.devicePixelRatio || 1, 2);
    const area = Math.max(1, rect.width * rect.height);
    const budget = Math.sqrt(4000000 / area);
    return Math.min(natural, budget);
  };

  const capture = async (rect) => {
    const renderer = options.renderer;
    if (typeof renderer !== "function") throw new Error("Screenshot renderer unavailable.");
    const canvas = await renderer(document.documentElement, {
      x: window.scrollX + rect.x,
      y: window.scrollY + rect.y,
      width: rect.width,
      height: rect.height,
      scrollX: window.scrollX,
      scrollY: window.scrollY,
      scale: captureScale(rect),
      useCORS: true,
      imageTimeout: 5000,
      logging: false,
      ignoreElements: (element) => element === options.host,
    });
    return await new Promise((resolve, reject) => {
      canvas.toBlob((blob) => {
        if (blob) resolve(blob);
        else reject(new Error("Screenshot encoding failed."));
      }, "image/png");
    });
  };

  overlay.addEventListener("pointerdown", (event) => {
    if (event.button !== 0 || pointerId !== null || overlay.classList.contains("qb-busy")) return;
    event.preventDefault();
    start = clampPoint(event);
    pointerId = event.pointerId;
    overlay.setPointerCapture(pointerId);
  });
  overlay.addEventListener("pointermove", (event) => {
    if (pointerId === null || event.pointerId !== pointerId) return;
    drawBox(rectFrom(start, clampPoint(event)));
  });
  overlay.addEventListener("pointercancel", () => {
    if (pointerId === null) return;
    cancel();
    options.onCancel();
  });
  overlay.addEventListener("pointerup", (event) => {
    if (pointerId === null || event.pointerId !== pointerId) return;
    const rect = rectFrom(start, clampPoint(event));
    release();
    if (rect.width < 8 || rect.height < 8) {
      cancel();
      options.onCancel();
      return;
    }
    overlay.hidden = true;
    const target = document.elementFromPoint(rect.x + rect.width / 2, rect.y + rect.height / 2);
    const documentPoint = { x: window.scrollX + rect.x, y: window.scrollY + rect.y };
    generation += 1;
    const mine = generation;
    overlay.hidden = false;
    overlay.classList.add("qb-busy");
    pill.hidden = false;
    capture(rect).then(
      (screenshot) => {
        if (mine !== generation) return;
        options.onPicked({ rect, target, screenshot, documentPoint });
      },
      (error) => {
        if (mine !== generation) return;
        options.onError((error && error.message) || "Screenshot capture failed.");
      },
    ).finally(() => {
      if (mine !== generation) return;
      overlay.classList.remove("qb-busy");
      pill.hidden = true;
      overlay.hidden = true;
    });
  });

  return {
    setActive(on) {
      cancel();
      overlay.hidden = !on;
    },
    cancel,
  };
}
