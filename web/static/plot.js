// A small line plot in SVG: up to eight series of one value per second over
// the last ten minutes, one polyline per unbroken run of known values; the
// y axis from 0 to the largest value shown. The SVG element carries the
// number of points drawn in data-points.
"use strict";
const PLOT_COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf"];
const SVG_NS = "http://www.w3.org/2000/svg";

function svgElement(name, attrs) {
  const e = document.createElementNS(SVG_NS, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  return e;
}

function drawPlot(svg, legend, series, emptyText) {
  const W = 600, H = 160, top = 14, bottom = 150;
  while (svg.firstChild) svg.removeChild(svg.firstChild);
  while (legend.firstChild) legend.removeChild(legend.firstChild);
  const total = (s) => s.v.reduce((a, x) => a + (x === null ? 0 : x), 0);
  const known = (s) => s.v.some((x) => x !== null);
  const shown = series.filter(known).sort((a, b) => total(b) - total(a)).slice(0, PLOT_COLOURS.length);
  let max = 1;
  for (const s of shown) for (const x of s.v) if (x !== null && x > max) max = x;
  for (let i = 0; i <= 2; i++) {
    const y = bottom - (bottom - top) * i / 2;
    svg.appendChild(svgElement("line", { x1: 0, x2: W, y1: y, y2: y, class: "grid" }));
    const label = svgElement("text", { x: 2, y: y - 2, class: "axis" });
    const v = max * i / 2;
    label.textContent = max >= 10 ? String(Math.round(v)) : String(Math.round(v * 10) / 10);
    svg.appendChild(label);
  }
  let points = 0;
  shown.forEach((s, k) => {
    const n = s.v.length;
    let run = [];
    const flush = () => {
      if (run.length === 1) {
        const [cx, cy] = run[0].split(",");
        svg.appendChild(svgElement("circle", { cx, cy, r: 1.5, fill: PLOT_COLOURS[k], "data-series": s.id }));
      } else if (run.length > 1)
        svg.appendChild(svgElement("polyline", { points: run.join(" "), stroke: PLOT_COLOURS[k], class: "line",
                                                 "data-series": s.id }));
      run = [];
    };
    s.v.forEach((x, i) => {
      if (x === null) { flush(); return; }
      const px = (W * i / Math.max(1, n - 1)).toFixed(1);
      const py = (bottom - (bottom - top) * x / max).toFixed(1);
      run.push(px + "," + py);
      points++;
    });
    flush();
    const li = document.createElement("li");
    const sw = document.createElement("span");
    sw.className = "swatch";
    sw.style.background = PLOT_COLOURS[k];
    li.appendChild(sw);
    li.appendChild(document.createTextNode(" " + s.label));
    legend.appendChild(li);
  });
  if (shown.length === 0) {
    const t = svgElement("text", { x: W / 2, y: H / 2, class: "empty", "text-anchor": "middle" });
    t.textContent = emptyText;
    svg.appendChild(t);
  }
  svg.setAttribute("data-points", String(points));
}
