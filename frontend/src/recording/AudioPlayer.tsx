import { useEffect, useRef, useState, type MouseEvent } from 'react';
import { appCommands, audioUrl, securityCommands } from '../bridge';
import { formatDuration } from '../i18n';
import { Icon } from '../kit';
import { t } from '../texts';
import { isListening, registerPlayback } from './playbackGuard';

export const SKELETON_BARS = 80;
export const SEEK_STEP_S = 5;

export interface SeekRequest {
  time: number;
  play: boolean;
  /** Tells two requests for the same time apart. */
  serial: number;
}

export interface AudioPlayerProps {
  id: string;
  seek: SeekRequest | null;
  onTime: (seconds: number) => void;
  /** The recording's length as its header shows it; the player's clock reads the same. */
  length?: number;
}

function fromField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  return ['INPUT', 'TEXTAREA', 'SELECT', 'BUTTON'].includes(target.tagName);
}

/**
 * The player's two times by the header's rule (whole seconds, rounded): the
 * total is the recording's known length when there is one, and the position
 * never reads past it.
 */
export function playerClock(current: number, elementDuration: number, length?: number): [string, string] {
  const total = length !== undefined && length > 0 ? length : Number.isFinite(elementDuration) ? elementDuration : 0;
  const at = Number.isFinite(current) ? Math.min(current, total > 0 ? total : current) : 0;
  return [formatDuration(at), formatDuration(total)];
}

export function AudioPlayer({ id, seek, onTime, length }: AudioPlayerProps) {
  const audio = useRef<HTMLAudioElement>(null);
  const [peaks, setPeaks] = useState<number[] | null>(null);
  const [ready, setReady] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [current, setCurrent] = useState(0);
  const [duration, setDuration] = useState(0);
  const latestTime = useRef(onTime);
  latestTime.current = onTime;
  const mime = useRef('');
  // The object URL of the bytes fallback, once made.
  const fallback = useRef<string | null>(null);

  useEffect(() => {
    let alive = true;
    setPeaks(null);
    securityCommands.vorgang_audio_info(id).then(
      (answer) => {
        const info = answer as { peaks?: unknown; mime?: unknown } | null;
        if (typeof info?.mime === 'string') mime.current = info.mime;
        if (alive && Array.isArray(info?.peaks)) setPeaks(info.peaks.map((p) => Number(p) || 0));
      },
      () => undefined,
    );
    const el = audio.current;
    if (el) {
      el.src = audioUrl(id);
      setReady(true);
    }
    return () => {
      alive = false;
      if (fallback.current) URL.revokeObjectURL(fallback.current);
      fallback.current = null;
    };
  }, [id]);

  // WebKitGTK's media stack reads no custom URL scheme: the recording's bytes
  // then come through the command bridge as one object URL.
  const onError = () => {
    const el = audio.current;
    if (!el || fallback.current !== null || el.error?.code !== 4) return;
    fallback.current = '';
    appCommands.vorgang_audio(id).then(
      (bytes) => {
        if (!(bytes instanceof ArrayBuffer) || audio.current !== el) return;
        const url = URL.createObjectURL(new Blob([bytes], mime.current ? { type: mime.current } : undefined));
        fallback.current = url;
        el.src = url;
      },
      () => undefined,
    );
  };

  useEffect(() => {
    const el = audio.current;
    return el ? registerPlayback(el) : undefined;
  }, []);

  useEffect(() => {
    const el = audio.current;
    if (!el || !seek) return;
    el.currentTime = Math.max(0, seek.time);
    setCurrent(el.currentTime);
    latestTime.current(seek.time);
    if (seek.play) el.play().catch(() => undefined);
  }, [seek]);

  // On the document, which a key event reaches before the window and the frame's handler there.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const el = audio.current;
      if (!el || e.metaKey || e.ctrlKey || e.altKey || fromField(e.target)) return;
      if (document.querySelector('dialog[open]')) return;
      if (e.code === 'Space') {
        // While a dictation listens, Space belongs to the frame, which stops it.
        if (isListening()) return;
        e.preventDefault();
        if (el.paused) el.play().catch(() => undefined);
        else el.pause();
      } else if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
        e.preventDefault();
        el.currentTime = Math.max(0, el.currentTime + (e.key === 'ArrowLeft' ? -SEEK_STEP_S : SEEK_STEP_S));
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const toggle = () => {
    const el = audio.current;
    if (!el) return;
    if (el.paused) el.play().catch(() => undefined);
    else el.pause();
  };

  const onWave = (event: MouseEvent<HTMLDivElement>) => {
    const el = audio.current;
    if (!el || !(duration > 0)) return;
    const box = event.currentTarget.getBoundingClientRect();
    const fraction = Math.min(1, Math.max(0, (event.clientX - box.left) / Math.max(1, box.width)));
    el.currentTime = fraction * duration;
  };

  const bars = peaks ?? [];
  const played = duration > 0 ? current / duration : 0;
  return (
    <div className="audio-player">
      <audio
        ref={audio}
        preload="auto"
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onEnded={() => setPlaying(false)}
        onError={onError}
        onLoadedMetadata={(e) => setDuration(e.currentTarget.duration)}
        onDurationChange={(e) => setDuration(e.currentTarget.duration)}
        onTimeUpdate={(e) => {
          setCurrent(e.currentTarget.currentTime);
          latestTime.current(e.currentTarget.currentTime);
        }}
      />
      <button
        type="button"
        className="audio-player-play"
        aria-label={playing ? t('entry.pause') : t('entry.play')}
        disabled={!ready}
        onClick={toggle}
      >
        <Icon name={playing ? 'pause' : 'play'} size={16} />
      </button>
      <div className="audio-player-wave" onClick={onWave} aria-hidden="true">
        {peaks === null
          ? Array.from({ length: SKELETON_BARS }, (_, i) => <span key={i} className="audio-bar audio-bar-skeleton" />)
          : bars.map((peak, i) => (
              <span
                key={i}
                className={i / bars.length <= played && played > 0 ? 'audio-bar audio-bar-played' : 'audio-bar'}
                style={{ height: `${Math.max(8, Math.min(100, peak * 100))}%` }}
              />
            ))}
      </div>
      <span className="audio-player-time tabular">
        {playerClock(current, duration, length).join(' / ')}
      </span>
    </div>
  );
}
