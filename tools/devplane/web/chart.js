// Line charts drawn on a canvas: a few series over the same samples, a
// scale from 0 to the largest value (or a fixed top), grid lines with their
// values, and a legend.
'use strict';

const chart = {
  colors: ['#0d6efd', '#d63384', '#198754'],

  // series: [{label, values: [numbers]}]; options: {max: fixed top or
  // undefined, digits: decimals of the axis labels}.
  draw(canvas, series, options) {
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth || canvas.width;
    const height = canvas.clientHeight || canvas.height;
    if (canvas.width !== width * ratio) {
      canvas.width = width * ratio;
      canvas.height = height * ratio;
    }
    const g = canvas.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, width, height);
    const left = 48, right = 8, top = 8, bottom = 20;
    const plotW = width - left - right, plotH = height - top - bottom;
    let max = options.max;
    if (max === undefined) {
      max = 0;
      for (const s of series) for (const v of s.values) max = Math.max(max, v);
      max = max > 0 ? max * 1.1 : 1;
    }
    g.font = '11px system-ui, sans-serif';
    g.strokeStyle = '#e3e6ec';
    g.fillStyle = '#6c757d';
    g.lineWidth = 1;
    for (let i = 0; i <= 4; i++) {
      const y = top + plotH - (plotH * i) / 4;
      g.beginPath();
      g.moveTo(left, y);
      g.lineTo(left + plotW, y);
      g.stroke();
      g.fillText(((max * i) / 4).toFixed(options.digits || 0), 4, y + 4);
    }
    const count = Math.max(...series.map((s) => s.values.length), 0);
    series.forEach((s, k) => {
      const color = chart.colors[k % chart.colors.length];
      g.strokeStyle = color;
      g.lineWidth = 1.5;
      g.beginPath();
      s.values.forEach((v, i) => {
        const x = left + (count > 1 ? (plotW * i) / (count - 1) : plotW);
        const y = top + plotH - (plotH * Math.min(v, max)) / max;
        if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
      });
      g.stroke();
      g.fillStyle = color;
      g.fillText(s.label, left + 8 + k * 90, height - 6);
    });
  },
};
