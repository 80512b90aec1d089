// One ask panel's state: status, conversations, the open one and the answer
// being written. Each panel keeps its own; the core keeps the truth.
import { useCallback, useEffect, useRef, useState } from 'react';
import { appCommands, askCommands, listenEvent } from '../bridge';
import { showToast } from '../toast';

export interface AskUnlockModel {
  id: string;
  sizeBytes: number;
  installed: boolean;
}

export interface AskStatus {
  available: boolean;
  modelId: string | null;
  modelName: string | null;
  unlockModel: AskUnlockModel | null;
  strictOffline: boolean;
  installed: boolean;
}

export interface AskSource {
  index: number;
  sourceId: string;
  sourceKind: 'recording' | 'document';
  title: string;
  start: number | null;
  heading: string | null;
  snippet: string;
}

export type AskMessageState = 'done' | 'nothing-found' | 'locked' | 'stopped' | 'failed';

export interface AskMessage {
  id: string;
  role: 'user' | 'assistant';
  text: string;
  sources: AskSource[];
  createdMs: number;
  rating: number;
  state: AskMessageState;
}

export interface AskScope {
  kind: 'all' | 'folder' | 'node' | 'source';
  id: string | null;
}

export interface AskConversation {
  id: string;
  title: string;
  scope: AskScope;
  createdMs: number;
  updatedMs: number;
  deleted: boolean;
  messages: AskMessage[];
}

export interface AskConversationItem {
  id: string;
  title: string;
  updatedMs: number;
  running: boolean;
}

export interface PendingAnswer {
  conversationId: string;
  messageId: string;
  text: string;
}

interface TokenEvent {
  conversationId: string;
  messageId: string;
  text: string;
  done: boolean;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});

export function readAskStatus(answer: unknown): AskStatus {
  const a = obj(answer);
  const u = a.unlockModel && typeof a.unlockModel === 'object' ? obj(a.unlockModel) : null;
  return {
    available: a.available === true,
    modelId: typeof a.modelId === 'string' ? a.modelId : null,
    modelName: typeof a.modelName === 'string' ? a.modelName : null,
    unlockModel: u ? { id: str(u.id), sizeBytes: num(u.sizeBytes), installed: u.installed === true } : null,
    strictOffline: a.strictOffline === true,
    installed: a.installed === true,
  };
}

function readScope(v: unknown): AskScope {
  const s = obj(v);
  const kind = s.kind === 'folder' || s.kind === 'node' || s.kind === 'source' ? s.kind : 'all';
  return { kind, id: kind !== 'all' && typeof s.id === 'string' ? s.id : null };
}

function readSource(v: unknown): AskSource {
  const s = obj(v);
  return {
    index: num(s.index),
    sourceId: str(s.sourceId),
    sourceKind: s.sourceKind === 'document' ? 'document' : 'recording',
    title: str(s.title),
    start: typeof s.start === 'number' && Number.isFinite(s.start) ? s.start : null,
    heading: typeof s.heading === 'string' ? s.heading : null,
    snippet: str(s.snippet),
  };
}

function readMessage(v: unknown): AskMessage {
  const m = obj(v);
  const states: readonly string[] = ['done', 'nothing-found', 'locked', 'stopped', 'failed'];
  return {
    id: str(m.id),
    role: m.role === 'user' ? 'user' : 'assistant',
    text: str(m.text),
    sources: Array.isArray(m.sources) ? m.sources.map(readSource) : [],
    createdMs: num(m.createdMs),
    rating: m.rating === 1 || m.rating === -1 ? m.rating : 0,
    state: (states.includes(str(m.state)) ? m.state : 'done') as AskMessageState,
  };
}

export function readConversation(answer: unknown): AskConversation {
  const c = obj(answer);
  return {
    id: str(c.id),
    title: str(c.title),
    scope: readScope(c.scope),
    createdMs: num(c.createdMs),
    updatedMs: num(c.updatedMs),
    deleted: c.deleted === true,
    messages: Array.isArray(c.messages) ? c.messages.map(readMessage) : [],
  };
}

function readList(answer: unknown): AskConversationItem[] {
  const items = Array.isArray(answer) ? answer : Array.isArray(obj(answer).conversations) ? (obj(answer).conversations as unknown[]) : [];
  return items.map((v) => {
    const c = obj(v);
    return { id: str(c.id), title: str(c.title), updatedMs: num(c.updatedMs), running: c.running === true };
  });
}

export interface AskState {
  status: AskStatus | null;
  conversations: AskConversationItem[];
  open: AskConversation | null;
  pending: PendingAnswer | null;
  scope: AskScope;
  progress: number | null;
  select: (id: string) => Promise<void>;
  startNew: () => void;
  send: (question: string) => Promise<void>;
  stop: () => Promise<void>;
  remove: (id?: string | null) => Promise<void>;
  rate: (messageId: string, rating: number) => Promise<void>;
  saveNote: (messageId: string) => Promise<void>;
  unlock: () => Promise<void>;
  setScope: (scope: AskScope) => void;
}

export function useAskState(active: boolean): AskState {
  const [status, setStatus] = useState<AskStatus | null>(null);
  const [conversations, setConversations] = useState<AskConversationItem[]>([]);
  const [open, setOpenState] = useState<AskConversation | null>(null);
  const [pending, setPendingState] = useState<PendingAnswer | null>(null);
  const [scope, setScope] = useState<AskScope>({ kind: 'all', id: null });
  const [progress, setProgress] = useState<number | null>(null);
  // Kept for the event handlers, which outlive a render.
  const openRef = useRef<AskConversation | null>(null);
  const pendingRef = useRef<PendingAnswer | null>(null);
  const unlockIdRef = useRef<string | null>(null);
  // Answers whose final token already came: `send` may hear of them late.
  const finished = useRef(new Set<string>());
  const mounted = useRef(true);

  const setOpen = useCallback((c: AskConversation | null) => {
    openRef.current = c;
    if (mounted.current) setOpenState(c);
  }, []);
  const setPending = useCallback((p: PendingAnswer | null) => {
    pendingRef.current = p;
    if (mounted.current) setPendingState(p);
  }, []);

  const loadStatus = useCallback(async () => {
    try {
      const s = readAskStatus(await askCommands.ask_status());
      unlockIdRef.current = s.unlockModel?.id ?? null;
      if (mounted.current) setStatus(s);
    } catch {
      // The panel keeps its skeleton; the next activation tries again.
    }
  }, []);
  const loadList = useCallback(async () => {
    try {
      const list = readList(await askCommands.ask_conversations());
      if (mounted.current) setConversations(list);
    } catch {
      // An old list is better than none.
    }
  }, []);
  const reloadOpen = useCallback(
    async (id: string) => {
      try {
        const c = readConversation(await askCommands.ask_conversation(id));
        if (openRef.current?.id === id) setOpen(c);
      } catch {
        // Keeps the local copy.
      }
    },
    [setOpen],
  );

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (!active) return;
    void loadStatus();
    void loadList();
  }, [active, loadStatus, loadList]);

  useEffect(() => {
    const ends: Promise<() => void>[] = [];
    ends.push(
      listenEvent('ask-token', (payload) => {
        const e = obj(payload) as unknown as TokenEvent;
        if (!e.done) {
          setPending({ conversationId: str(e.conversationId), messageId: str(e.messageId), text: str(e.text) });
          return;
        }
        finished.current.add(str(e.messageId));
        if (pendingRef.current?.messageId === e.messageId) setPending(null);
        void loadList();
        if (openRef.current?.id === e.conversationId) void reloadOpen(e.conversationId);
      }),
    );
    ends.push(
      listenEvent('model-progress', (p) => {
        if (!p || p.id !== unlockIdRef.current) return;
        const total = num(p.total);
        if (mounted.current) setProgress(p.phase === 'done' || total === 0 ? null : Math.floor((num(p.received) / total) * 100));
      }),
    );
    ends.push(
      listenEvent('model-installed', (p) => {
        if (p && p.id === unlockIdRef.current) {
          if (mounted.current) setProgress(null);
          if (!p.ok && p.message) showToast('bad', p.code ? `${p.message} (${p.code})` : p.message);
        }
        void loadStatus();
      }),
    );
    return () => {
      for (const end of ends) end.then((f) => f(), () => undefined);
    };
  }, [loadList, loadStatus, reloadOpen, setPending]);

  const select = useCallback(
    async (id: string) => {
      const c = readConversation(await askCommands.ask_conversation(id));
      setOpen(c);
      setScope(c.scope);
    },
    [setOpen],
  );

  const startNew = useCallback(() => setOpen(null), [setOpen]);

  const send = useCallback(
    async (question: string) => {
      const text = question.trim();
      if (text === '' || pendingRef.current) return;
      const current = openRef.current;
      const answer = obj(await askCommands.ask_send(current?.id ?? null, text, scope));
      const conversationId = str(answer.conversationId);
      const messageId = str(answer.messageId);
      const now = Date.now();
      const base: AskConversation =
        current && current.id === conversationId
          ? current
          : { id: conversationId, title: text, scope, createdMs: now, updatedMs: now, deleted: false, messages: [] };
      const local: AskMessage = {
        id: `local-${now}`,
        role: 'user',
        text,
        sources: [],
        createdMs: now,
        rating: 0,
        state: 'done',
      };
      setOpen({ ...base, scope, messages: [...base.messages, local] });
      if (finished.current.has(messageId)) {
        // The answer ended before we heard its id: nothing is pending.
        void reloadOpen(conversationId);
      } else {
        setPending({ conversationId, messageId, text: '' });
      }
      void loadList();
    },
    [scope, setOpen, setPending, reloadOpen, loadList],
  );

  const stop = useCallback(async () => {
    const p = pendingRef.current;
    if (p) await askCommands.ask_stop(p.conversationId);
  }, []);

  const remove = useCallback(
    async (id?: string | null) => {
      const target = id ?? null;
      await askCommands.ask_delete(target);
      if (target === null || openRef.current?.id === target) setOpen(null);
      void loadList();
    },
    [setOpen, loadList],
  );

  const rate = useCallback(
    async (messageId: string, rating: number) => {
      const c = openRef.current;
      if (!c) return;
      const stored = num(await askCommands.ask_rate(c.id, messageId, rating));
      const now = openRef.current;
      if (now?.id !== c.id) return;
      setOpen({ ...now, messages: now.messages.map((m) => (m.id === messageId ? { ...m, rating: stored } : m)) });
    },
    [setOpen],
  );

  const saveNote = useCallback(async (messageId: string) => {
    const c = openRef.current;
    if (c) await askCommands.ask_save_note(c.id, messageId);
  }, []);

  const unlock = useCallback(async () => {
    const id = unlockIdRef.current;
    if (!id) return;
    void appCommands.log_ui('ask.unlock');
    setProgress(0);
    await appCommands.model_install(id);
  }, []);

  return {
    status,
    conversations,
    open,
    pending,
    scope,
    progress,
    select,
    startNew,
    send,
    stop,
    remove,
    rate,
    saveNote,
    unlock,
    setScope,
  };
}
