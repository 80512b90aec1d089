// The library's search request: one timer, a sequence number, late answers dropped.
import { useEffect, useRef, useState } from 'react';
import { appCommands } from '../bridge';

export interface SearchFilters {
  category?: string;
  folderId?: string;
  labelId?: string;
  rerank: boolean;
}

export interface SearchHit {
  sourceId: string;
  part: 'title' | 'content' | string;
  title?: string | null;
  recordedMs?: number | null;
  start?: number | null;
  speaker?: string | null;
  heading?: string | null;
  snippet?: string;
  match?: 'semantic' | 'lexical' | 'both' | string;
}

export const QUERY_DELAY_MS = 250;

export interface SearchQueryState {
  hits: SearchHit[] | undefined;
  loading: boolean;
}

export function useLibrarySearchQuery(query: string, filters: SearchFilters): SearchQueryState {
  const [hits, setHits] = useState<SearchHit[] | undefined>(undefined);
  const [loading, setLoading] = useState(false);
  const sequence = useRef(0);
  const text = query.trim();
  const filterKey = JSON.stringify(filters);

  useEffect(() => {
    const mine = ++sequence.current;
    if (text === '') {
      setHits(undefined);
      setLoading(false);
      return;
    }
    setLoading(true);
    const sent: SearchFilters = JSON.parse(filterKey);
    const timer = setTimeout(() => {
      void appCommands.log_ui('search.query');
      appCommands.search_query(text, sent).then(
        (answer) => {
          if (sequence.current !== mine) return;
          setHits(Array.isArray(answer) ? (answer as SearchHit[]) : []);
          setLoading(false);
        },
        () => {
          if (sequence.current !== mine) return;
          setHits([]);
          setLoading(false);
        },
      );
    }, sent.rerank ? 0 : QUERY_DELAY_MS);
    return () => clearTimeout(timer);
  }, [text, filterKey]);

  return { hits, loading };
}
