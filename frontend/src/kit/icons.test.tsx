import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/react';
import { ICON_NAMES, ICON_PATHS, Icon } from './icons';

afterEach(cleanup);

const ARGS: Record<string, number> = { M: 2, L: 2, H: 1, V: 1, C: 6, S: 4, Q: 4, T: 2, A: 7, Z: 0 };

/** Every point a path passes through or pulls towards, in absolute units. */
function pathPoints(d: string): Array<[number, number]> {
  const tokens = d.match(/[a-zA-Z]|-?(?:\d*\.\d+|\d+\.?)(?:e-?\d+)?/g) ?? [];
  const points: Array<[number, number]> = [];
  let x = 0, y = 0, startX = 0, startY = 0, i = 0, command = '';
  while (i < tokens.length) {
    if (/[a-zA-Z]/.test(tokens[i]!)) command = tokens[i++]!;
    const upper = command.toUpperCase();
    const rel = command !== upper;
    const count = ARGS[upper];
    if (count === undefined) throw new Error(`unknown command ${command}`);
    if (upper === 'Z') {
      x = startX; y = startY;
      continue;
    }
    const n = tokens.slice(i, i + count).map(Number);
    if (n.length < count || n.some(Number.isNaN)) throw new Error(`short arguments after ${command}`);
    i += count;
    const ox = rel ? x : 0, oy = rel ? y : 0;
    if (upper === 'H') x = ox + n[0]!;
    else if (upper === 'V') y = oy + n[0]!;
    else if (upper === 'A') { x = ox + n[5]!; y = oy + n[6]!; }
    else {
      for (let k = 0; k < count - 2; k += 2) points.push([ox + n[k]!, oy + n[k + 1]!]);
      x = ox + n[count - 2]!; y = oy + n[count - 1]!;
    }
    points.push([x, y]);
    if (upper === 'M') { startX = x; startY = y; command = rel ? 'l' : 'L'; }
  }
  return points;
}

describe('icon set', () => {
  it('has the 69 names, each one stroked path that stays on the 24-unit grid', () => {
    expect(ICON_NAMES).toHaveLength(69);
    expect(new Set(Object.values(ICON_PATHS)).size).toBe(69);
    for (const name of ICON_NAMES) {
      const d = ICON_PATHS[name];
      expect(d, name).toMatch(/^M/);
      const outside = pathPoints(d).filter(([px, py]) => px < 1 || px > 23 || py < 1 || py > 23);
      expect(outside, name).toEqual([]);
    }
  });

  it('draws one hidden path in the current colour, 18 px unless told, passing attributes on', () => {
    const { container, rerender } = render(<Icon name="chevron-down" className="extra" />);
    const svg = container.querySelector('svg')!;
    expect(svg.getAttribute('width')).toBe('18');
    expect(svg.getAttribute('viewBox')).toBe('0 0 24 24');
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect(svg.getAttribute('stroke')).toBe('currentColor');
    expect(svg.getAttribute('fill')).toBe('none');
    expect(svg.getAttribute('class')).toBe('extra');
    expect(svg.querySelectorAll('path')).toHaveLength(1);
    expect(svg.querySelector('path')!.getAttribute('d')).toBe(ICON_PATHS['chevron-down']);
    rerender(<Icon name="x" size={12} />);
    expect(container.querySelector('svg')!.getAttribute('height')).toBe('12');
  });
});
