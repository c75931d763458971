// Numbers and texts as the page shows them: amounts with at most two
// decimals, small ones with two significant digits (0.0001 stays 0.0001, not
// 0), huge ones with their exponent, so that no number runs past its panel.
// One formatter for every number: toLocaleString with options builds a new
// one per call, which costs the page tens of milliseconds per redraw.
const amounts = new Intl.NumberFormat('en-US', { maximumFractionDigits: 2 });

export function number(value) {
  const v = Number(value);
  if (!Number.isFinite(v)) return Number.isNaN(v) ? 'not a number' : (v > 0 ? '∞' : '−∞');
  const size = Math.abs(v);
  if (size >= 1e12) return v.toExponential(2).replace('e+', ' × 10^');
  if (size > 0 && size < 0.01) return String(Number(v.toPrecision(2)));
  return amounts.format(v);
}

export const plural = (count, one, many = `${one}s`) =>
  `${number(count)} ${Number(count) === 1 ? one : many}`;
