// The pill's three short tones. One audio output, made on first use; when it
// cannot start, the tones are simply missing.

export type ToneName = 'start' | 'silence' | 'done';

interface Beep {
  frequency: number;
  at: number;
  duration: number;
  peak: number;
}

export const TONES: Readonly<Record<ToneName, readonly Beep[]>> = {
  start: [
    { frequency: 660, at: 0, duration: 0.09, peak: 0.06 },
    { frequency: 990, at: 0.07, duration: 0.12, peak: 0.06 },
  ],
  silence: [
    { frequency: 880, at: 0, duration: 0.11, peak: 0.08 },
    { frequency: 880, at: 0.18, duration: 0.11, peak: 0.08 },
  ],
  done: [{ frequency: 1180, at: 0, duration: 0.08, peak: 0.035 }],
};

export interface TonePlayer {
  // Makes the audio output if there is none yet (and none failed before).
  prepare(): void;
  play(tone: ToneName): void;
}

export function createTonePlayer(): TonePlayer {
  let context: AudioContext | null = null;
  let failed = false;

  const prepare = () => {
    if (context || failed) return;
    try {
      const Ctor = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
      if (!Ctor) throw new Error('no audio output');
      context = new Ctor();
    } catch {
      failed = true;
    }
  };

  const beep = (ctx: AudioContext, b: Beep) => {
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = 'sine';
    osc.frequency.value = b.frequency;
    const start = ctx.currentTime + b.at;
    const end = start + b.duration;
    gain.gain.setValueAtTime(0, start);
    gain.gain.linearRampToValueAtTime(b.peak, start + 0.012);
    gain.gain.exponentialRampToValueAtTime(0.0001, end);
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start(start);
    osc.stop(end + 0.02);
  };

  return {
    prepare,
    play(tone) {
      prepare();
      if (!context) return;
      try {
        if (context.state === 'suspended') void context.resume().catch(() => undefined);
        for (const b of TONES[tone]) beep(context, b);
      } catch {
        // A tone that cannot play is left out.
      }
    },
  };
}
