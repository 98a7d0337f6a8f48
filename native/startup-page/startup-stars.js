// The animated starfield behind the startup page.

// Small deterministic generator so the field looks the same on every start.
function mulberry32(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function createStarfield(container, { count = 90, animated = true, seed = 7 } = {}) {
  const field = document.createElement("div");
  field.className = "starfield";
  if (!animated) field.classList.add("starfield--still");
  const random = mulberry32(seed);
  for (let i = 0; i < count; i += 1) {
    const star = document.createElement("span");
    star.className = "starfield__star";
    star.style.left = `${(random() * 100).toFixed(2)}%`;
    star.style.top = `${(random() * 100).toFixed(2)}%`;
    star.style.setProperty("--twinkle", `${(2 + random() * 4).toFixed(2)}s`);
    star.style.setProperty("--delay", `${(-random() * 6).toFixed(2)}s`);
    field.appendChild(star);
  }
  container.prepend(field);
  return {
    setAnimated(on) {
      field.classList.toggle("starfield--still", !on);
    },
    destroy() {
      field.remove();
    },
  };
}
