// Whether search by meaning is available, and how far indexing is.
import { useEffect, useState } from 'react';
import { appCommands, endSubscriptions, listenEvent } from '../bridge';

export interface SearchStatus {
  enabled?: boolean;
  [key: string]: unknown;
}

export interface SearchProgress {
  phase: string;
  done: number;
  total: number;
}

export interface SearchIndexStatus {
  status: SearchStatus | undefined;
  progress: SearchProgress | undefined;
}

/** True while the payload describes work still under way. */
export function progressRunning(p: SearchProgress): boolean {
  return p.phase !== 'idle' && p.done < p.total;
}

export function useSearchIndexStatus(): SearchIndexStatus {
  const [status, setStatus] = useState<SearchStatus | undefined>(undefined);
  const [progress, setProgress] = useState<SearchProgress | undefined>(undefined);

  useEffect(() => {
    let alive = true;
    const load = () => {
      appCommands.search_status().then(
        (answer) => {
          if (alive && answer && typeof answer === 'object') setStatus(answer as SearchStatus);
        },
        () => undefined,
      );
    };
    load();
    const subs = [
      listenEvent('search-progress', (payload) => {
        if (!alive) return;
        const p = payload as SearchProgress;
        if (!p || !progressRunning(p)) {
          setProgress(undefined);
          load();
        } else {
          setProgress(p);
        }
      }),
      listenEvent('model-installed', () => {
        if (alive) load();
      }),
    ];
    return () => {
      alive = false;
      endSubscriptions(subs);
    };
  }, []);

  return { status, progress };
}
