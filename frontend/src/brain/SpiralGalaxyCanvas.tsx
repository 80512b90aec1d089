// The learning page's spiral: dots light up as the first pass gets on.
import { useEffect, useMemo, useRef } from 'react';
import { useReducedMotion } from '../kit/theme';
import { spiralDots } from './graph/model';

const DOTS = 720;

export function SpiralGalaxyCanvas({ share }: { share: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const dots = useMemo(() => spiralDots(DOTS, 480), []);
  const reduced = useReducedMotion();
  const shareRef = useRef(share);
  shareRef.current = share;
  const visible = useRef(0);

  useEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext('2d');
    if (!el || !ctx) return;
    const started = performance.now();
    let frame = 0;
    const draw = (now: number) => {
      const ratio = Math.min(2, window.devicePixelRatio || 1);
      const w = Math.max(1, Math.round(el.clientWidth * ratio));
      const h = Math.max(1, Math.round(el.clientHeight * ratio));
      if (el.width !== w || el.height !== h) {
        el.width = w;
        el.height = h;
      }
      const s = Math.min(1, Math.max(0, shareRef.current));
      const target = s * DOTS;
      visible.current = reduced ? target : visible.current + (target - visible.current) * 0.06;
      const rotation = reduced ? 0 : (now - started) / 26000;
      const R = Math.min(w, 1.9 * h) * 0.48;
      ctx.globalCompositeOperation = 'source-over';
      ctx.clearRect(0, 0, w, h);
      const glow = ctx.createRadialGradient(w / 2, h / 2, 0, w / 2, h / 2, R / 2);
      glow.addColorStop(0, `rgba(116,205,199,${0.08 + 0.22 * s})`);
      glow.addColorStop(1, 'rgba(116,205,199,0)');
      ctx.fillStyle = glow;
      ctx.fillRect(0, 0, w, h);
      ctx.globalCompositeOperation = 'lighter';
      dots.forEach((d, i) => {
        const alpha = 0.85 * Math.min(1, visible.current - i);
        if (alpha <= 0) return;
        ctx.globalAlpha = alpha;
        ctx.fillStyle = d.colour;
        ctx.beginPath();
        ctx.arc(
          w / 2 + Math.cos(d.angle + rotation) * d.radius * R,
          h / 2 + Math.sin(d.angle + rotation) * d.radius * R * (0.42 + d.tilt),
          d.size * ratio,
          0,
          2 * Math.PI,
        );
        ctx.fill();
      });
      ctx.globalAlpha = 1;
      if (!reduced) frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [dots, reduced, reduced ? share : 0]);

  return <canvas ref={canvas} className="brain-spiral" aria-hidden="true" />;
}
