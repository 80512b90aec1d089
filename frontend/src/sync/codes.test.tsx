/// <reference types="node" />
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/react';
import { ComparisonCode } from './ComparisonCode';
import { QrCode } from './QrCode';

afterEach(cleanup);

// ---- Reading the drawn symbol back, by the standard's layout ----

interface Drawn {
  px: number;
  units: number;
  n: number;
  background: string[];
  darkFills: string[];
  dark: (x: number, y: number) => boolean;
  rectCount: number;
}

function readSvg(svg: SVGSVGElement): Drawn {
  const box = svg.getAttribute('viewBox')!.split(' ').map(Number);
  expect(box.slice(0, 2)).toEqual([0, 0]);
  expect(box[2]).toBe(box[3]);
  const units = box[2];
  const n = units - 4;
  const rects = [...svg.querySelectorAll('rect')];
  const background = rects
    .filter((r) => r.getAttribute('width') === String(units))
    .map((r) => `${r.getAttribute('x')},${r.getAttribute('y')},${r.getAttribute('height')},${r.getAttribute('fill')}`);
  const modules = rects.filter((r) => r.getAttribute('width') === '1');
  const set = new Set<string>();
  for (const r of modules) {
    expect(r.getAttribute('height')).toBe('1');
    set.add(`${Number(r.getAttribute('x')) - 2},${Number(r.getAttribute('y')) - 2}`);
  }
  return {
    px: Number(svg.getAttribute('width')),
    units,
    n,
    background,
    darkFills: [...new Set(modules.map((r) => r.getAttribute('fill')!))],
    dark: (x, y) => set.has(`${x},${y}`),
    rectCount: modules.length,
  };
}

const FORMAT_MASK = 0x5412;
const LEVELS = ['M', 'L', 'H', 'Q'];

// Both copies of the 15 format bits, unmasked: level and mask number.
function formatOf(d: Drawn): { level: string; mask: number } {
  const bit = (x: number, y: number) => (d.dark(x, y) ? 1 : 0);
  let first = 0;
  let second = 0;
  for (let i = 0; i < 15; i++) {
    const [x1, y1] = i < 6 ? [8, i] : i < 8 ? [8, i + 1] : i === 8 ? [7, 8] : [14 - i, 8];
    const [x2, y2] = i < 8 ? [d.n - 1 - i, 8] : [8, d.n - 15 + i];
    first |= bit(x1, y1) << i;
    second |= bit(x2, y2) << i;
  }
  expect(second).toBe(first);
  const data = (first ^ FORMAT_MASK) >> 10;
  return { level: LEVELS[data >> 3], mask: data & 7 };
}

const MASKS: Array<(x: number, y: number) => boolean> = [
  (x, y) => (x + y) % 2 === 0,
  (_x, y) => y % 2 === 0,
  (x) => x % 3 === 0,
  (x, y) => (x + y) % 3 === 0,
  (x, y) => (Math.floor(x / 3) + Math.floor(y / 2)) % 2 === 0,
  (x, y) => ((x * y) % 2) + ((x * y) % 3) === 0,
  (x, y) => (((x * y) % 2) + ((x * y) % 3)) % 2 === 0,
  (x, y) => (((x + y) % 2) + ((x * y) % 3)) % 2 === 0,
];

// The mode indicator: the first four data bits, in the bottom-right corner.
function modeOf(d: Drawn, mask: number): string {
  const corner = [
    [d.n - 1, d.n - 1],
    [d.n - 2, d.n - 1],
    [d.n - 1, d.n - 2],
    [d.n - 2, d.n - 2],
  ];
  const bits = corner.map(([x, y]) => (d.dark(x, y) !== MASKS[mask](x, y) ? '1' : '0')).join('');
  return { '0001': 'numeric', '0010': 'alphanumeric', '0100': 'byte' }[bits] ?? bits;
}

function drawn(text: string): Drawn {
  const { container } = render(<QrCode text={text} />);
  return readSvg(container.querySelector('svg')!);
}

const PAIRING = `dovar-pair:1:${'0f3c9a2e-6b1d-4c8e-9a7f-2d5b8c1e4a60'}:${'a1b2c3d4e5f60718'}`;

describe('QrCode', () => {
  it.each([
    // text, modules per side, version, mode
    [PAIRING, 37, 5, 'byte'],
    ['12345', 21, 1, 'numeric'],
    ['HELLO WORLD', 21, 1, 'alphanumeric'],
    // A short request id: byte mode still, in a smaller symbol.
    ['dovar-pair:1:r7:a1b2c3d4e5f60718', 29, 3, 'byte'],
    ['Grüße', 21, 1, 'byte'],
  ])('%j: %i modules (version %i) at level M, %s mode', (text, n, version, mode) => {
    const d = drawn(text);
    expect(d.n).toBe(n);
    expect((d.n - 17) / 4).toBe(version);
    expect(d.units).toBe(n + 4);
    expect(d.px).toBe(168);
    const format = formatOf(d);
    // "12345" would fit level H in version 1; it stays at M.
    expect(format.level).toBe('M');
    expect(modeOf(d, format.mask)).toBe(mode);
  });

  it('draws one unit square of #111111 per dark module on one white square, edges crisp', () => {
    expect(PAIRING).toHaveLength(66);
    const { container } = render(<QrCode text={PAIRING} />);
    const svg = container.querySelector('svg')!;
    const d = readSvg(svg);
    expect(svg.getAttribute('shape-rendering')).toBe('crispEdges');
    expect(svg.getAttribute('height')).toBe('168');
    expect(d.background).toEqual(['0,0,41,#ffffff']);
    expect(d.darkFills).toEqual(['#111111']);
    expect(svg.querySelectorAll('rect')).toHaveLength(d.rectCount + 1);
    // The three finder patterns sit inside the quiet zone: their corners are dark, the zone is not.
    for (const [x, y] of [
      [0, 0],
      [d.n - 1, 0],
      [0, d.n - 1],
    ]) {
      expect(d.dark(x, y)).toBe(true);
    }
    const zone = [...svg.querySelectorAll('rect[width="1"]')].filter((r) => {
      const x = Number(r.getAttribute('x'));
      const y = Number(r.getAttribute('y'));
      return x < 2 || y < 2 || x >= d.n + 2 || y >= d.n + 2;
    });
    expect(zone).toHaveLength(0);
  });
});

describe('QrCode read by a scanner', () => {
  // The drawing as a picture at twice its size, read by zbarimg.
  function scan(text: string): string {
    const { container } = render(<QrCode text={text} />);
    const dir = mkdtempSync(path.join(tmpdir(), 'qr-'));
    try {
      writeFileSync(path.join(dir, 'qr.svg'), container.innerHTML);
      // Their complaints stay in the error they throw, out of the test's output.
      const quiet: { encoding: 'utf8'; stdio: ('ignore' | 'pipe')[] } = { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] };
      execFileSync('rsvg-convert', ['-w', '336', '-h', '336', '-o', path.join(dir, 'qr.png'), path.join(dir, 'qr.svg')], quiet);
      return execFileSync('zbarimg', ['--raw', '-q', path.join(dir, 'qr.png')], quiet).replace(/\n$/, '');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }

  it.each([PAIRING, 'dovar-pair:1:r7:a1b2c3d4e5f60718', `dovar-pair:1:${'x'.repeat(80)}:a1b2c3d4e5f60718`, '12345', 'HELLO WORLD'])(
    '%j decodes to itself',
    (text) => {
      expect(scan(text)).toBe(text);
    },
  );
});

describe('ComparisonCode', () => {
  it.each([
    ['000042', '000 042'],
    ['123456', '123 456'],
    ['900001', '900 001'],
  ])('%j shows %j', (code, shown) => {
    const { container } = render(<ComparisonCode code={code} />);
    expect(container.textContent).toBe(shown);
  });
});
