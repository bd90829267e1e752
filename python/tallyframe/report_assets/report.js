// The viewer of a tallyframe HTML report: plain DOM, SVG and canvas, no library.
(function () {
  'use strict';
  var started = performance.now();
  var D = JSON.parse(document.getElementById('tf-data').textContent);
  var M = D.models;
  var K = D.categories.length;
  var T = D.iou_thrs.length, R = D.rec_thrs.length, A = D.area_labels.length;
  var MODEL_COLOURS = ['#2563eb', '#dc2626', '#16a34a', '#9333ea', '#ea580c', '#0891b2'];
  var DT_COLOURS = { tp: '#2ca02c', cls: '#ff7f0e', loc: '#d4b000', both: '#9467bd', dupe: '#e377c2', bkg: '#d62728', ignored: '#7f7f7f' };
  var GT_COLOURS = { tp: '#17becf', miss: '#0000ff', near: '#8c564b', ignored: '#bbbbbb' };
  var TYPES = { cls: 'wrong category', loc: 'poor localisation', both: 'wrong category and place', dupe: 'duplicate', bkg: 'background', miss: 'missed ground truth' };

  // ---- Helpers

  var ARRAYS = { float32: Float32Array, float64: Float64Array, uint8: Uint8Array, uint16: Uint16Array, uint32: Uint32Array, int32: Int32Array };
  function unpack(column) {
    if (column.list) return column.list;  // ids that are no exact doubles: strings
    if (column._array) return column._array;
    var text = atob(column.b), n = text.length, bytes = new Uint8Array(n);
    for (var i = 0; i < n; i++) bytes[i] = text.charCodeAt(i);
    column._array = new ARRAYS[column.t](bytes.buffer);
    return column._array;
  }
  function $(id) { return document.getElementById(id); }
  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    for (var k in attrs || {}) {
      if (k === 'text') node.textContent = attrs[k];
      else if (k === 'on') for (var e in attrs.on) node.addEventListener(e, attrs.on[e]);
      else node.setAttribute(k, attrs[k]);
    }
    (children || []).forEach(function (c) { node.appendChild(typeof c === 'string' ? document.createTextNode(c) : c); });
    return node;
  }
  var SVG = 'http://www.w3.org/2000/svg';
  function svg(tag, attrs) {
    var node = document.createElementNS(SVG, tag);
    for (var k in attrs) node.setAttribute(k, attrs[k]);
    return node;
  }
  function fmt(v, digits) {
    if (v === null || v === undefined || (typeof v === 'number' && (v === -1 || !isFinite(v)))) return '\u2013';
    return typeof v === 'number' ? (Number.isInteger(v) && digits === undefined ? String(v) : v.toFixed(digits === undefined ? 3 : digits)) : String(v);
  }
  function options(select, items, chosen) {
    select.innerHTML = '';
    items.forEach(function (item) {
      var o = el('option', { value: String(item[0]), text: item[1] });
      if (String(item[0]) === String(chosen)) o.selected = true;
      select.appendChild(o);
    });
  }
  var tip = $('tf-tip');
  function showTip(event, text) {
    tip.textContent = text; tip.style.display = 'block';
    tip.style.left = (event.clientX + 14) + 'px'; tip.style.top = (event.clientY + 12) + 'px';
  }
  function hideTip() { tip.style.display = 'none'; }
  var modelItems = M.map(function (m, i) { return [i, m.label]; });
  var catName = D.categories.map(function (c) { return c.name; });

  // ---- Header, summary and parameters

  $('tf-title').textContent = D.title;
  $('tf-meta').textContent = M.map(function (m) { return m.label; }).join(' \u00b7 ') + ' \u2014 tallyframe ' + D.version + ', ' + D.created;
  (function summaryTable() {
    var table = $('summary-table');
    var head = [el('th', { text: 'metric' })];
    var boot = D.options.bootstrap, pct = boot ? Math.round(boot.level * 100) + '% ' : '';
    M.forEach(function (m, i) {
      head.push(el('th', { text: m.label }));
      if (boot) head.push(el('th', { text: pct + 'interval' }));
      if (i > 0) head.push(el('th', { text: '\u0394 ' + m.label }));
      if (i > 0 && boot) head.push(el('th', { text: pct + 'interval of \u0394' }), el('th', { text: 'wins' }));
    });
    table.appendChild(el('thead', {}, [el('tr', {}, head)]));
    var body = el('tbody');
    D.summary_keys.forEach(function (key) {
      var cells = [el('td', { text: key })];
      M.forEach(function (m, i) {
        var v = m.summary[key];
        cells.push(el('td', { 'data-key': key, 'data-model': i, 'data-value': String(v), text: fmt(v) }));
        if (boot) {
          var ci = m.intervals.intervals[key];
          cells.push(el('td', { class: 'interval', 'data-key': key, text: ci && ci[0] > -1 ? '[' + ci[0].toFixed(3) + ', ' + ci[1].toFixed(3) + ']' : '\u2013' }));
        }
        if (i > 0) {
          var d = v - M[0].summary[key];
          cells.push(el('td', { class: d > 0 ? 'pos' : d < 0 ? 'neg' : '', text: (d > 0 ? '+' : '') + d.toFixed(3) }));
          if (boot) {
            var pd = m.paired[key];
            cells.push(el('td', { class: 'interval', text: pd && pd.wins > -1 ? '[' + pd.low.toFixed(3) + ', ' + pd.high.toFixed(3) + ']' : '\u2013' }),
              el('td', { text: pd && pd.wins > -1 ? Math.round(pd.wins * 100) + '%' : '\u2013' }));
          }
        }
      });
      body.appendChild(el('tr', {}, cells));
    });
    table.appendChild(body);
    var p = M[0].params, o = D.options, dl = el('dl');
    function item(name, value) { dl.appendChild(el('dt', { text: name })); dl.appendChild(el('dd', { text: value })); }
    item('iou type', p.iou_type + (p.angle_unit ? ' (' + p.angle_unit + ', ' + p.angle_sense + ')' : ''));
    item('IoU thresholds', p.iou_thrs.map(function (t) { return t.toFixed(2); }).join(', '));
    item('detection caps', p.max_dets.join(', '));
    item('area ranges', Object.keys(p.area_rng).map(function (k) { return k + ' ' + p.area_rng[k].map(function (v) { return v >= 1e6 ? v.toExponential().replace('+', '') : String(v); }).join(':'); }).join(', '));
    item('images, categories', p.images + ', ' + p.categories);
    item('image browser', 'detections scoring \u2265 ' + o.score_floor + ', at most ' + o.max_per_image + ' per image and model (' +
      M.map(function (m) { return m.label + ': ' + m.dt.count + ' of ' + m.dt.evaluated + ' evaluated detections kept'; }).join('; ') + ')');
    item('intervals', o.bootstrap ? 'bootstrap over images: ' + o.bootstrap.resamples + ' resamples, seed ' + o.bootstrap.seed + ', ' +
      Math.round(o.bootstrap.level * 100) + '% percentile intervals' + (M.length > 1 ? '; differences paired on the same draws, "wins": the share of resamples where the file beats ' + M[0].label : '') : 'none (tallyframe report --bootstrap N)');
    item('images', o.images ? o.images + (o.embed_images ? ' (embedded)' : ' (referenced)') : 'none given: blank canvases of each image\'s size');
    var timed = M.filter(function (m) { return m.seconds !== undefined; });
    item('timings', timed.map(function (m) { return m.label + ' evaluated in ' + m.seconds.toFixed(2) + ' s'; }).concat(
      ['report built in ' + D.build_seconds.toFixed(2) + ' s']).join('; '));
    $('tf-params').appendChild(dl);
  })();

  // ---- Curves

  function precisionAt(m, t, r, k, a) { return unpack(M[m].precision)[((t * R + r) * K + k) * A + a]; }
  function scoreAt(m, t, r, k, a) { return unpack(M[m].scores)[((t * R + r) * K + k) * A + a]; }
  // The mean precision (and score) at each recall threshold over the chosen
  // thresholds and categories with data; null where none has data.
  function curve(m, ts, ks, a) {
    var out = [];
    for (var r = 0; r < R; r++) {
      var sum = 0, score = 0, n = 0;
      for (var i = 0; i < ts.length; i++) for (var j = 0; j < ks.length; j++) {
        var v = precisionAt(m, ts[i], r, ks[j], a);
        if (v > -1) { sum += v; score += scoreAt(m, ts[i], r, ks[j], a); n++; }
      }
      out.push(n ? { p: sum / n, s: score / n } : null);
    }
    return out;
  }
  var allT = D.iou_thrs.map(function (_, t) { return t; });
  var allK = D.categories.map(function (_, k) { return k; });
  var areaAll = Math.max(0, D.area_labels.indexOf('all'));

  function sparkline(m, k) {
    var c = curve(m, allT, [k], areaAll), w = 90, h = 22;
    var s = svg('svg', { width: w, height: h, class: 'spark' });
    var pts = [];
    c.forEach(function (q, r) { if (q) pts.push((D.rec_thrs[r] * (w - 2) + 1).toFixed(1) + ',' + ((1 - q.p) * (h - 2) + 1).toFixed(1)); });
    s.appendChild(svg('rect', { x: 0, y: 0, width: w, height: h, fill: '#f6f7f9' }));
    if (pts.length) s.appendChild(svg('polyline', { points: pts.join(' '), fill: 'none', stroke: MODEL_COLOURS[m % 6], 'stroke-width': 1.4 }));
    return s;
  }

  // ---- Sortable, filterable tables

  function sortableTable(table, columns, rows, filterInput, onRow, countNode) {
    var state = { key: null, down: true };
    var headRow = el('tr');
    columns.forEach(function (c) {
      var th = el('th', { text: c.label, 'data-key': c.key });
      if (c.sort !== false) th.addEventListener('click', function () {
        state.down = state.key === c.key ? !state.down : c.text !== true;
        state.key = c.key;
        draw();
      });
      headRow.appendChild(th);
    });
    table.innerHTML = '';
    table.appendChild(el('thead', {}, [headRow]));
    var body = el('tbody');
    table.appendChild(body);
    function value(row, c) { return c.value ? c.value(row) : row[c.key]; }
    function draw() {
      var query = filterInput ? filterInput.value.trim().toLowerCase() : '';
      var shown = rows.filter(function (r) { return !query || String(r.category).toLowerCase().indexOf(query) >= 0; });
      if (state.key !== null) {
        var c = columns.filter(function (c) { return c.key === state.key; })[0];
        shown.sort(function (x, y) {
          var a = value(x, c), b = value(y, c);
          if (a === null || a === undefined || a === -1) a = state.down ? -Infinity : Infinity;
          if (b === null || b === undefined || b === -1) b = state.down ? -Infinity : Infinity;
          var d = typeof a === 'string' ? a.localeCompare(b) : a - b;
          return state.down ? -d : d;
        });
      }
      Array.prototype.forEach.call(headRow.children, function (th) {
        th.className = th.getAttribute('data-key') === state.key ? (state.down ? 'desc' : 'asc') : '';
      });
      body.innerHTML = '';
      shown.forEach(function (r) {
        var tr = el('tr', { 'data-id': r.id });
        columns.forEach(function (c) {
          var v = value(r, c);
          var td = c.render ? c.render(r) : el('td', { text: fmt(v, c.digits) });
          if (!c.render) {
            td.setAttribute('data-value', String(v));
            if (c.signed && typeof v === 'number' && isFinite(v)) td.className = v > 0 ? 'pos' : v < 0 ? 'neg' : '';
          }
          tr.appendChild(td);
        });
        if (onRow) tr.addEventListener('click', function () { onRow(r, tr); });
        body.appendChild(tr);
      });
      if (countNode) countNode.textContent = shown.length + ' of ' + rows.length + ' categories';
    }
    if (filterInput) filterInput.addEventListener('input', draw);
    draw();
    return draw;
  }

  var catIndex = {};
  D.categories.forEach(function (c, k) { catIndex[c.id] = k; });

  function categoryTable() {
    var m = Number($('cat-model').value || 0);
    var rows = M[m].rows.map(function (r) {
      var out = Object.assign({}, r);
      if (m > 0 || M.length > 1) {
        var base = M[0].rows.filter(function (b) { return b.id === r.id; })[0];
        var other = M[m === 0 ? 1 : m].rows.filter(function (b) { return b.id === r.id; })[0];
        out.dAP = m === 0 ? other.AP - r.AP : r.AP - base.AP;
        if (r.AP === -1 || (m === 0 ? other.AP : base.AP) === -1) out.dAP = null;
      }
      return out;
    });
    var columns = D.category_columns.map(function (key) {
      return { key: key, label: key, text: key === 'category' || key === 'freq', digits: key === 'id' || /^(gt|dt|TP50|FP50)$/.test(key) ? undefined : 3 };
    });
    if (M.length > 1) columns.push({ key: 'dAP', label: m === 0 ? '\u0394AP ' + M[1].label : '\u0394AP vs ' + M[0].label, digits: 3, signed: true });
    columns.push({ key: 'curve', label: 'PR curve', sort: false, render: function (r) { return el('td', {}, [sparkline(m, catIndex[r.id])]); } });
    sortableTable($('cat-table'), columns, rows, $('cat-filter'), function (r, tr) {
      Array.prototype.forEach.call(tr.parentNode.children, function (x) { x.classList.remove('chosen'); });
      tr.classList.add('chosen');
      $('pr-cat').value = String(catIndex[r.id]);
      drawCurves();
    }, $('cat-count'));
  }
  options($('cat-model'), modelItems, 0);
  if (M.length < 2) $('cat-model-label').style.display = 'none';
  $('cat-model').addEventListener('change', categoryTable);

  // ---- PR curves

  options($('pr-iou'), [['mean', 'mean over ' + D.iou_thrs[0].toFixed(2) + ':' + D.iou_thrs[T - 1].toFixed(2)]].concat(
    D.iou_thrs.map(function (t, i) { return [i, t.toFixed(2)]; })), 'mean');
  options($('pr-area'), D.area_labels.map(function (a, i) { return [i, a]; }), areaAll);
  options($('pr-cat'), [['all', 'all categories']].concat(D.categories.map(function (c, k) { return [k, c.name]; })), 'all');
  var W = 520, H = 340, PAD = { l: 46, r: 14, t: 12, b: 38 };
  function px(r) { return PAD.l + r * (W - PAD.l - PAD.r); }
  function py(p) { return PAD.t + (1 - p) * (H - PAD.t - PAD.b); }
  var drawn = [];
  function drawCurves() {
    var iou = $('pr-iou').value, ts = iou === 'mean' ? allT : [Number(iou)];
    var cat = $('pr-cat').value, ks = cat === 'all' ? allK : [Number(cat)];
    var a = Number($('pr-area').value);
    var box = $('pr-plot');
    box.innerHTML = '';
    var s = svg('svg', { width: W, height: H, id: 'pr-svg' });
    for (var g = 0; g <= 5; g++) {
      var v = g / 5;
      s.appendChild(svg('line', { x1: px(0), x2: px(1), y1: py(v), y2: py(v), stroke: '#e5e7eb' }));
      s.appendChild(svg('line', { x1: px(v), x2: px(v), y1: py(0), y2: py(1), stroke: '#e5e7eb' }));
      var ty = svg('text', { x: PAD.l - 6, y: py(v) + 4, 'text-anchor': 'end' }); ty.textContent = v.toFixed(1); s.appendChild(ty);
      var tx = svg('text', { x: px(v), y: H - PAD.b + 15, 'text-anchor': 'middle' }); tx.textContent = v.toFixed(1); s.appendChild(tx);
    }
    var xl = svg('text', { x: px(0.5), y: H - 6, 'text-anchor': 'middle' }); xl.textContent = 'recall'; s.appendChild(xl);
    var yl = svg('text', { x: 12, y: py(0.5), transform: 'rotate(-90 12 ' + py(0.5) + ')', 'text-anchor': 'middle' }); yl.textContent = 'precision'; s.appendChild(yl);
    drawn = M.map(function (_, m) { return curve(m, ts, ks, a); });
    drawn.forEach(function (c, m) {
      var pts = [];
      c.forEach(function (q, r) { if (q) pts.push(px(D.rec_thrs[r]).toFixed(1) + ',' + py(q.p).toFixed(1)); });
      if (pts.length) s.appendChild(svg('polyline', { points: pts.join(' '), fill: 'none', stroke: MODEL_COLOURS[m % 6], 'stroke-width': 2, class: 'pr-line', 'data-model': m, 'data-points': pts.length }));
      var valid = c.filter(Boolean);
      var ap = valid.length ? valid.reduce(function (x, q) { return x + q.p; }, 0) / R : -1;
      var label = svg('text', { x: px(1) - 4, y: PAD.t + 14 + 15 * m, 'text-anchor': 'end', fill: MODEL_COLOURS[m % 6], class: 'pr-legend' });
      label.textContent = M[m].label + (valid.length ? '  AP ' + ap.toFixed(3) : '  no ground truth');
      label.style.fill = MODEL_COLOURS[m % 6];
      s.appendChild(label);
    });
    var cursor = svg('line', { y1: py(0), y2: py(1), stroke: '#888', 'stroke-dasharray': '3,3', visibility: 'hidden' });
    s.appendChild(cursor);
    var dots = M.map(function (_, m) { var d = svg('circle', { r: 4, fill: MODEL_COLOURS[m % 6], visibility: 'hidden' }); s.appendChild(d); return d; });
    var single = ts.length === 1 && ks.length === 1;
    s.addEventListener('mousemove', function (event) {
      var rect = s.getBoundingClientRect();
      var rec = (event.clientX - rect.left - PAD.l) / (W - PAD.l - PAD.r);
      var r = Math.max(0, Math.min(R - 1, Math.round(rec * (R - 1))));
      cursor.setAttribute('x1', px(D.rec_thrs[r])); cursor.setAttribute('x2', px(D.rec_thrs[r])); cursor.setAttribute('visibility', 'visible');
      var lines = ['recall ' + D.rec_thrs[r].toFixed(2)];
      drawn.forEach(function (c, m) {
        var q = c[r];
        if (q) { dots[m].setAttribute('cx', px(D.rec_thrs[r])); dots[m].setAttribute('cy', py(q.p)); dots[m].setAttribute('visibility', 'visible'); }
        else dots[m].setAttribute('visibility', 'hidden');
        lines.push(M[m].label + ': precision ' + (q ? q.p.toFixed(3) : '\u2013') + ', ' + (single ? 'score \u2265 ' : 'mean score ') + (q && q.p > 0 ? q.s.toFixed(3) : '\u2013'));
      });
      $('pr-readout').textContent = lines.join('\n');
    });
    s.addEventListener('mouseleave', function () { cursor.setAttribute('visibility', 'hidden'); dots.forEach(function (d) { d.setAttribute('visibility', 'hidden'); }); });
    box.appendChild(s);
    box.setAttribute('data-category', cat); box.setAttribute('data-iou', iou); box.setAttribute('data-area', a);
  }
  ['pr-iou', 'pr-area', 'pr-cat'].forEach(function (id) { $(id).addEventListener('change', drawCurves); });

  // ---- Errors

  options($('err-model'), modelItems, 0);
  if (M.length < 2) $('err-model-label').style.display = 'none';
  var FIXES = D.error_types.concat(['false_pos', 'false_neg']);
  function drawErrors() {
    var m = Number($('err-model').value || 0);
    var box = $('err-overall'); box.innerHTML = '';
    var head = [el('th', { text: 'error' }), el('th', { text: 'meaning' })];
    M.forEach(function (mm) { head.push(el('th', { text: mm.label + ' count' }), el('th', { text: 'dAP' }), el('th', { text: 'dAP50' })); });
    var body = el('tbody');
    FIXES.forEach(function (f) {
      var cells = [el('td', { text: f }), el('td', { class: 'text', text: TYPES[f] || (f === 'false_pos' ? 'every false positive' : 'every false negative') })];
      M.forEach(function (mm, i) {
        var e = mm.errors;
        cells.push(el('td', { text: fmt(e.counts[f]), 'data-model': i, 'data-error': f }), el('td', { text: fmt(e.dAP[f], 3) }), el('td', { text: fmt(e.dAP_pos[f], 3) }));
      });
      body.appendChild(el('tr', {}, cells));
    });
    box.appendChild(el('table', { class: 'grid', id: 'err-summary' }, [el('thead', {}, [el('tr', {}, head)]), body]));
    box.appendChild(el('p', { class: 'muted', text: 'dAP: the AP (over the IoU thresholds) gained by fixing that error alone; dAP50: at IoU ' + M[m].errors.pos_thr + '. Background IoU ' + M[m].errors.bg_thr + '.' }));
    var e = M[m].errors;
    var rows = D.categories.map(function (c, k) {
      var r = { category: c.name, id: c.id };
      D.error_types.forEach(function (t) { r[t] = e.per_category[t][k]; });
      D.error_types.forEach(function (t) { r['dAP ' + t] = e.dAP_category[t][k]; });
      return r;
    });
    var columns = [{ key: 'category', label: 'category', text: true }];
    D.error_types.forEach(function (t) { columns.push({ key: t, label: t }); });
    D.error_types.forEach(function (t) { columns.push({ key: 'dAP ' + t, label: 'dAP ' + t, digits: 3 }); });
    sortableTable($('err-table'), columns, rows, $('err-filter'));
    drawConfusion(m);
  }
  function drawConfusion(m) {
    var c = M[m].confusion, n = c.n, matrix = unpack(c.matrix);
    var cell = Math.max(4, Math.min(26, Math.floor(620 / n)));
    var canvas = $('cm-canvas');
    canvas.width = n * cell; canvas.height = n * cell;
    var g = canvas.getContext('2d'), top = 0;
    for (var i = 0; i < matrix.length; i++) top = Math.max(top, matrix[i]);
    var scale = Math.log(1 + top) || 1;
    for (var row = 0; row < n; row++) for (var col = 0; col < n; col++) {
      var v = matrix[row * n + col], f = Math.log(1 + v) / scale;
      g.fillStyle = v ? 'rgb(' + Math.round(240 - 200 * f) + ',' + Math.round(245 - 150 * f) + ',' + Math.round(255 - 90 * f) + ')' : '#fff';
      g.fillRect(col * cell, row * cell, cell, cell);
      if (cell >= 20 && v) { g.fillStyle = f > 0.6 ? '#fff' : '#123'; g.font = '9px sans-serif'; g.textAlign = 'center'; g.fillText(String(v), col * cell + cell / 2, row * cell + cell / 2 + 3); }
    }
    g.strokeStyle = '#999'; g.strokeRect(0.5, (n - 1) * cell + 0.5, n * cell - 1, cell - 1); g.strokeRect((n - 1) * cell + 0.5, 0.5, cell - 1, n * cell - 1);
    var names = catName.concat(['background']), dtNames = catName.concat(['missed']);
    canvas.onmousemove = function (event) {
      var rect = canvas.getBoundingClientRect();
      var col = Math.floor((event.clientX - rect.left) / cell), row = Math.floor((event.clientY - rect.top) / cell);
      if (row < 0 || col < 0 || row >= n || col >= n) return hideTip();
      var text = 'ground truth: ' + names[row] + '\ndetected: ' + dtNames[col] + '\ncount: ' + matrix[row * n + col];
      showTip(event, text); $('cm-readout').textContent = text;
    };
    canvas.onmouseleave = hideTip;
  }
  $('err-model').addEventListener('change', drawErrors);

  // ---- Image browser

  var images = D.images, nImages = images.names.length;
  var imgW = unpack(images.width), imgH = imgW && unpack(images.height), imgIds = unpack(images.ids);
  var gtOff = unpack(D.gt.offsets), gtCat = unpack(D.gt.cat), gtBox = unpack(D.gt.box), gtBW = D.gt.box_width, gtIds = unpack(D.gt.ids);
  var costs = M.map(function (m) { return unpack(m.image_cost); });
  var lazyMasks = {};
  function maskList(owner, key) {
    if (!owner.masks) return null;
    if (!lazyMasks[key]) lazyMasks[key] = owner.masks.split(' ');
    return lazyMasks[key];
  }
  var orderItems = M.map(function (m, i) { return ['cost' + i, 'cost of ' + m.label]; });
  if (M.length > 1) orderItems.unshift(['diff', 'where the models differ most']);
  orderItems.push(['id', 'image id']);
  options($('img-order'), orderItems, orderItems[0][0]);
  options($('img-cat'), [['any', 'any']].concat(D.categories.map(function (c, k) { return [k, c.name]; })), 'any');
  options($('img-type'), [['any', 'any'], ['errors', 'any error']].concat(D.error_types.map(function (t) { return [t, t + ' (' + TYPES[t] + ')']; })), 'any');
  $('img-score').value = String(D.options.score_floor);
  $('img-score').min = String(D.options.score_floor);
  var legend = $('legend');
  D.dt_types.forEach(function (t) { legend.appendChild(el('span', { style: '--c:' + DT_COLOURS[t], text: t === 'tp' ? 'detection: true positive' : t })); });
  D.gt_states.forEach(function (t) {
    legend.appendChild(el('span', { class: t === 'miss' ? '' : 'dashed', style: '--c:' + GT_COLOURS[t], text: 'ground truth: ' + { tp: 'found', miss: 'missed', near: 'not found (cls/loc nearby)', ignored: 'crowd / ignored' }[t] }));
  });

  function dtCols(m) {
    var d = M[m].dt;
    if (!d._cols) d._cols = { off: unpack(d.offsets), cat: unpack(d.cat), score: unpack(d.score), box: unpack(d.box), type: unpack(d.type), gt: unpack(d.gt), iou: unpack(d.iou), ids: unpack(d.ids), bw: d.box_width };
    return d._cols;
  }
  function gtStates(m) { return unpack(M[m].gt_state); }

  var imageOrder = [], chosenImage = -1, chosenObject = null;
  function imageMatches(i, cat, type) {
    if (cat !== 'any') {
      var k = Number(cat), found = false;
      for (var g = gtOff[i]; g < gtOff[i + 1] && !found; g++) found = gtCat[g] === k;
      for (var m = 0; m < M.length && !found; m++) { var c = dtCols(m); for (var d = c.off[i]; d < c.off[i + 1] && !found; d++) found = c.cat[d] === k; }
      if (!found) return false;
    }
    if (type === 'any') return true;
    for (var mm = 0; mm < M.length; mm++) {
      var cc = dtCols(mm), st = gtStates(mm);
      if (type === 'miss' || type === 'errors') for (var gg = gtOff[i]; gg < gtOff[i + 1]; gg++) if (st[gg] === 1 && (cat === 'any' || gtCat[gg] === Number(cat))) return true;
      if (type === 'miss') continue;
      var code = D.dt_types.indexOf(type);
      for (var dd = cc.off[i]; dd < cc.off[i + 1]; dd++) {
        var t = cc.type[dd];
        if ((type === 'errors' ? t !== 0 && t !== 6 : t === code) && (cat === 'any' || cc.cat[dd] === Number(cat))) return true;
      }
    }
    return false;
  }
  function listImages() {
    var how = $('img-order').value, cat = $('img-cat').value, type = $('img-type').value;
    var keep = [];
    for (var i = 0; i < nImages; i++) if (imageMatches(i, cat, type)) keep.push(i);
    var key;
    if (how === 'id') key = function (i) { return -i; };  // the evaluation's image order
    else if (how === 'diff') key = function (i) { var lo = Infinity, hi = -Infinity; costs.forEach(function (c) { lo = Math.min(lo, c[i]); hi = Math.max(hi, c[i]); }); return hi - lo; };
    else { var c = costs[Number(how.slice(4))]; key = function (i) { return c[i]; }; }
    var keys = new Float64Array(nImages);
    keep.forEach(function (i) { keys[i] = key(i); });
    keep.sort(function (a, b) { return keys[b] - keys[a] || costs[0][b] - costs[0][a] || a - b; });
    imageOrder = keep;
    var list = $('img-list'); list.innerHTML = '';
    var shown = keep.slice(0, 300);
    shown.forEach(function (i) {
      var label = (images.names[i] || String(imgIds[i])) + '  \u00b7 ' + (how === 'id' ? 'id ' + imgIds[i] : how === 'diff' ? '\u0394 ' + keys[i].toFixed(2) : 'cost ' + keys[i].toFixed(2));
      var li = el('li', { 'data-index': i, title: 'image id ' + imgIds[i], text: label });
      li.addEventListener('click', function () { chooseImage(i); });
      list.appendChild(li);
    });
    $('img-count').textContent = keep.length + ' of ' + nImages + ' images' + (keep.length > shown.length ? ' (first ' + shown.length + ' listed)' : '');
    if (keep.length && keep.indexOf(chosenImage) < 0) chooseImage(keep[0]);
    else markChosen();
  }
  function markChosen() {
    Array.prototype.forEach.call($('img-list').children, function (li) { li.classList.toggle('chosen', Number(li.getAttribute('data-index')) === chosenImage); });
  }

  // COCO compressed RLE: counts as 6-bit groups offset by 48, each run after the
  // second stored as the difference to the run two back.
  function decodeRle(text) {
    var counts = [], p = 0;
    while (p < text.length) {
      var x = 0, k = 0, more = 1, c;
      while (more) {
        c = text.charCodeAt(p++) - 48;
        x |= (c & 0x1f) << (5 * k);
        more = c & 0x20; k++;
        if (!more && (c & 0x10)) x |= -1 << (5 * k);
      }
      if (counts.length > 2) x += counts[counts.length - 2];
      counts.push(x);
    }
    return counts;
  }
  function maskCanvas(text, w, h, colour) {
    var counts = decodeRle(text), layer = document.createElement('canvas');
    layer.width = w; layer.height = h;
    var g = layer.getContext('2d'), image = g.createImageData(w, h), px = image.data;
    var rgb = [parseInt(colour.slice(1, 3), 16), parseInt(colour.slice(3, 5), 16), parseInt(colour.slice(5, 7), 16)];
    var at = 0, n = w * h;
    for (var i = 0; i < counts.length; i++) {
      var end = Math.min(n, at + counts[i]);
      if (i % 2) for (var q = at; q < end; q++) { var x = Math.floor(q / h), y = q - x * h, o = (y * w + x) * 4; px[o] = rgb[0]; px[o + 1] = rgb[1]; px[o + 2] = rgb[2]; px[o + 3] = 90; }
      at = end;
    }
    g.putImageData(image, 0, 0);
    return layer;
  }

  var views = [], sources = {};
  function viewSize(i) {
    var w = imgW[i] || 640, h = imgH[i] || 480;
    var room = Math.max(320, Math.min(820, (document.documentElement.clientWidth - 340) / M.length - 16));
    var scale = Math.min(room / w, 620 / h, 2);
    return { w: w, h: h, scale: scale };
  }
  function objectPath(g, box, bw, scale, p) {
    if (bw === 5) {
      var cx = box[0] * scale, cy = box[1] * scale, hw = box[2] * scale / 2, hh = box[3] * scale / 2;
      var angle = box[4] * (p.angle_unit === 'radians' ? 1 : Math.PI / 180) * (p.angle_sense === 'cw' ? 1 : -1);
      g.save(); g.translate(cx, cy); g.rotate(angle); g.beginPath(); g.rect(-hw, -hh, 2 * hw, 2 * hh); g.restore();
    } else {
      g.beginPath(); g.rect(Math.round(box[0] * scale) + 0.5, Math.round(box[1] * scale) + 0.5, Math.round(box[2] * scale), Math.round(box[3] * scale));
    }
  }
  function drawView(m) {
    var v = views[m], i = chosenImage, size = viewSize(i), s = size.scale;
    var canvas = v.canvas, g = canvas.getContext('2d');
    canvas.width = Math.round(size.w * s); canvas.height = Math.round(size.h * s);
    v.scale = s;
    g.fillStyle = '#f1f3f5'; g.fillRect(0, 0, canvas.width, canvas.height);
    var src = images.sources[i];
    if (src) {
      var picture = sources[i];
      if (!picture) { picture = sources[i] = new Image(); picture.onload = function () { if (chosenImage === i) views.forEach(function (_, mm) { drawView(mm); }); }; picture.src = src; }
      if (picture.complete && picture.naturalWidth) g.drawImage(picture, 0, 0, canvas.width, canvas.height);
    }
    var p = M[m].params, floor = Number($('img-score').value), cols = dtCols(m), st = gtStates(m);
    var masks = $('img-masks').checked;
    var gtMasks = masks && maskList(D.gt, 'gt'), dtMasks = masks && maskList(M[m].dt, 'dt' + m);
    v.objects = [];
    for (var q = gtOff[i]; q < gtOff[i + 1]; q++) {
      var state = D.gt_states[st[q]], colour = GT_COLOURS[state], box = gtBox.subarray(q * gtBW, q * gtBW + gtBW);
      if (gtMasks) g.drawImage(maskCanvas(gtMasks[q], size.w, size.h, colour), 0, 0, canvas.width, canvas.height);
      objectPath(g, box, gtBW, s, p);
      g.setLineDash(state === 'miss' ? [] : [6, 4]); g.lineWidth = state === 'miss' ? 3 : 2; g.strokeStyle = colour; g.stroke();
      v.objects.push({ kind: 'ground truth', row: q, box: box, state: state });
    }
    g.setLineDash([]);
    for (var d = cols.off[i]; d < cols.off[i + 1]; d++) {
      if (cols.score[d] < floor) continue;
      var t = D.dt_types[cols.type[d]], c = DT_COLOURS[t], b = cols.box.subarray(d * cols.bw, d * cols.bw + cols.bw);
      if (dtMasks) g.drawImage(maskCanvas(dtMasks[d], size.w, size.h, c), 0, 0, canvas.width, canvas.height);
      objectPath(g, b, cols.bw, s, p);
      g.lineWidth = 2; g.strokeStyle = c; g.stroke();
      v.objects.push({ kind: 'detection', row: d, box: b, type: t });
    }
    if (chosenObject && chosenObject.m === m) {
      objectPath(g, chosenObject.box, chosenObject.box.length, s, p);
      g.fillStyle = 'rgba(255, 200, 0, 0.28)'; g.fill();
      g.lineWidth = 1; g.strokeStyle = '#000'; g.setLineDash([3, 3]); g.stroke(); g.setLineDash([]);
    }
    v.title.textContent = M[m].label + ' \u2014 ' + (images.names[i] || 'image ' + imgIds[i]) + ' (' + size.w + '\u00d7' + size.h + (src ? '' : ', no image file') + '), cost ' + costs[m][i].toFixed(2);
  }
  function describe(m, o) {
    var lines = [M[m].label + ': ' + o.kind];
    var box = Array.prototype.map.call(o.box, function (x) { return x.toFixed(1); }).join(', ');
    if (o.kind === 'detection') {
      var c = dtCols(m), d = o.row, g = c.gt[d];
      lines.push('id ' + c.ids[d], 'category ' + catName[c.cat[d]], 'score ' + c.score[d].toFixed(3), 'verdict ' + o.type + (TYPES[o.type] ? ' (' + TYPES[o.type] + ')' : ''),
        'IoU ' + (c.iou[d] / D.iou_scale).toFixed(3) + (g >= 0 ? ' with ground truth ' + gtIds[g] + ' (' + catName[gtCat[g]] + ')' : ''), 'box ' + box);
    } else {
      lines.push('id ' + gtIds[o.row], 'category ' + catName[gtCat[o.row]], 'verdict ' + o.state, 'area ' + unpack(D.gt.area)[o.row].toFixed(1), 'box ' + box);
    }
    return lines.join('\n');
  }
  function pick(m, event) {
    var v = views[m], rect = v.canvas.getBoundingClientRect();
    var x = (event.clientX - rect.left) / v.scale, y = (event.clientY - rect.top) / v.scale, best = null;
    v.objects.forEach(function (o) {
      var b = o.box, inside, area;
      if (b.length === 5) { var r = Math.max(b[2], b[3]) / 2; inside = Math.abs(x - b[0]) <= r && Math.abs(y - b[1]) <= r; area = b[2] * b[3]; }
      else { inside = x >= b[0] && x <= b[0] + b[2] && y >= b[1] && y <= b[1] + b[3]; area = b[2] * b[3]; }
      if (inside && (!best || area < best.area || (area === best.area && o.kind === 'detection'))) best = { o: o, area: area };
    });
    chosenObject = best ? { m: m, box: best.o.box } : null;
    $('obj-info').textContent = best ? describe(m, best.o) : 'no object there';
    drawView(m);
  }
  function chooseImage(i) {
    chosenImage = i; chosenObject = null;
    var box = $('img-views');
    if (!views.length) M.forEach(function (_, m) {
      var title = el('div', { class: 'muted' }), canvas = el('canvas', { 'data-model': m });
      canvas.addEventListener('click', function (event) { pick(m, event); });
      box.appendChild(el('div', { class: 'view' }, [title, canvas]));
      views.push({ canvas: canvas, title: title, scale: 1, objects: [] });
    });
    views.forEach(function (_, m) { drawView(m); });
    markChosen();
    $('img-views').setAttribute('data-image', String(imgIds[i]));
  }
  ['img-order', 'img-cat', 'img-type'].forEach(function (id) { $(id).addEventListener('change', listImages); });
  if (!D.gt.masks) $('img-masks-label').style.display = 'none';
  $('img-masks').addEventListener('change', function () { if (chosenImage >= 0) views.forEach(function (_, m) { drawView(m); }); });
  // The arrow keys step through the listed images.
  document.addEventListener('keydown', function (event) {
    var tag = (event.target.tagName || '').toLowerCase();
    if (tag === 'input' || tag === 'select' || tag === 'textarea' || (event.key !== 'ArrowDown' && event.key !== 'ArrowUp')) return;
    var at = imageOrder.indexOf(chosenImage), next = at + (event.key === 'ArrowDown' ? 1 : -1);
    if (at < 0 || next < 0 || next >= imageOrder.length) return;
    event.preventDefault();
    chooseImage(imageOrder[next]);
    var li = $('img-list').querySelector("li[data-index='" + imageOrder[next] + "']");
    if (li) li.scrollIntoView({ block: 'nearest' });
  });
  $('img-score').addEventListener('input', function () {
    $('img-score-value').textContent = Number($('img-score').value).toFixed(2);
    if (chosenImage >= 0) views.forEach(function (_, m) { drawView(m); });
  });
  $('img-score-value').textContent = Number($('img-score').value).toFixed(2);

  categoryTable();
  drawCurves();
  drawErrors();
  listImages();

  // What tests and the benchmark read: the page's state and a way to pick an image.
  window.tallyframeReport = {
    data: D,
    views: views,
    pictures: sources,
    readyMs: performance.now() - started,
    readyAt: performance.now(),
    chooseImageById: function (id) {
      for (var i = 0; i < nImages; i++) if (String(imgIds[i]) === String(id)) { chooseImage(i); return true; }
      return false;
    },
    colours: { dt: DT_COLOURS, gt: GT_COLOURS }
  };
  document.body.setAttribute('data-ready', '1');
})();
