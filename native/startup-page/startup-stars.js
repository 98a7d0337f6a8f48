// The startup scene's starfield: three drifting planes of twinkling stars and
// a few meteors, laid out the same way on every start.

const PLANES = 3;
const STARS_PER_PLANE = 60;
const SEED = 21902;
const METEORS = [
  ["8%", "17s", "-.4s"],
  ["29%", "23s", "-17s"],
  ["-12%", "29s", "-17s"],
];

// 32-bit linear congruential generator; draws lie in [0, 1).
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 4294967296;
  };
}

function starColor(index) {
  if (index % 11 === 0) return "#c0a6ff";
  if (index % 7 === 0) return "#9bc7ff";
  return "#f0f2ff";
}

function buildLayer() {
  const layer = document.createElement("div");
  layer.className = "pinewell-starfield";
  layer.setAttribute("aria-hidden", "true");
  layer.setAttribute("data-render-static", "");
  const draw = generator(SEED);
  for (let depth = 0; depth < PLANES; depth += 1) {
    const plane = document.createElement("div");
    plane.className = `pinewell-star-plane depth-${depth}`;
    for (let index = 0; index < STARS_PER_PLANE; index += 1) {
      const star = document.createElement("span");
      star.className = "pinewell-star is-twinkling";
      if (depth === 2 && index % 10 === 0) star.classList.add("is-bright");
      // A 10 x 6 grid of cells, one star somewhere inside each.
      const left = ((index % 10) + draw()) * 10;
      const top = ((Math.floor(index / 10) + draw()) / 6) * 100;
      const size = 0.75 + depth * 0.38 + draw() * 0.65;
      const opacity = 0.3 + depth * 0.15 + draw() * 0.22;
      const duration = 4.8 + draw() * 7;
      const delay = -(draw() * 14);
      star.style.left = `${left.toFixed(2)}%`;
      star.style.top = `${top.toFixed(2)}%`;
      star.style.setProperty("--star-size", `${size.toFixed(2)}px`);
      star.style.setProperty("--star-opacity", opacity.toFixed(2));
      star.style.setProperty("--star-color", starColor(index));
      star.style.animationDuration = `${duration.toFixed(2)}s`;
      star.style.animationDelay = `${delay.toFixed(2)}s`;
      plane.append(star);
    }
    layer.append(plane);
  }
  for (const [top, duration, delay] of METEORS) {
    const meteor = document.createElement("i");
    meteor.className = "pinewell-meteor";
    meteor.style.top = top;
    meteor.style.animationDuration = duration;
    meteor.style.animationDelay = delay;
    layer.append(meteor);
  }
  return layer;
}

export function createStarfield({ getAppearance = () => ({}) } = {}) {
  const layer = buildLayer();
  const reducedMotion = window.matchMedia("(prefers-reduced-motion: reduce)");
  let destroyed = false;

  function sync() {
    if (destroyed) return;
    const scene = document.querySelector(".startup-scene");
    if (scene && layer.parentNode !== scene) scene.insertBefore(layer, scene.firstChild);
    const appearance = getAppearance() || {};
    const shown = Boolean(scene) && appearance.animatedStars !== false;
    layer.hidden = !shown;
    // Only a hidden document pauses; an unfocused window keeps playing.
    const playing = shown && !reducedMotion.matches && document.visibilityState !== "hidden";
    layer.classList.toggle("stars-playing", playing);
    layer.dataset.motion = playing ? "playing" : "paused";
    layer.dataset.reducedMotion = reducedMotion.matches ? "true" : "false";
  }

  function destroy() {
    destroyed = true;
    document.removeEventListener("visibilitychange", sync);
    reducedMotion.removeEventListener("change", sync);
    layer.remove();
  }

  document.addEventListener("visibilitychange", sync);
  reducedMotion.addEventListener("change", sync);
  return { sync, destroy };
}
