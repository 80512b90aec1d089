// The three word numbers the recovery check asks for: distinct, uniform over
// 1–24 by rejection sampling on 32-bit draws, sorted.

export const WORD_COUNT = 24;
export const CHECKED_WORDS = 3;

export type RandomFill = (buffer: Uint32Array) => void;

export const cryptoFill: RandomFill = (buffer) => {
  crypto.getRandomValues(buffer);
};

// The largest multiple of 24 not above 2^32: draws at or above it would favour the low numbers.
const LIMIT = Math.floor(2 ** 32 / WORD_COUNT) * WORD_COUNT;

export function drawWordNumbers(fill: RandomFill = cryptoFill): number[] {
  const chosen = new Set<number>();
  const buffer = new Uint32Array(8);
  while (chosen.size < CHECKED_WORDS) {
    fill(buffer);
    for (const value of buffer) {
      if (value >= LIMIT) continue;
      chosen.add((value % WORD_COUNT) + 1);
      if (chosen.size === CHECKED_WORDS) break;
    }
  }
  return [...chosen].sort((a, b) => a - b);
}
