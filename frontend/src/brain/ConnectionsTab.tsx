// The recording view's connections: a small star system around the recording
// and the list of what it is connected to, with the reason for each.
// Loaded on first use, beside the graph libraries.
import { useEffect, useMemo, useRef, useState } from 'react';
import { appCommands, errorText } from '../bridge';
import { Icon } from '../kit/icons';
import { Skeleton } from '../kit/status';
import { t } from '../texts';
import { GraphMap2D, KIND_COLOURS, VIEW_ICON, localSystem, type GraphAnswerNode, type ViewKind, type ViewNode } from './graph/useSemanticLevels';

import './brain.css';

export { localSystem };

export interface ConnectionsTabProps {
  vorgang: { id: string; title: string; recordedMs: number };
  onOpenNode: (nodeId: string) => void;
}

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});

export function readRelated(answer: unknown): { node: GraphAnswerNode; reason: string }[] {
  return (Array.isArray(answer) ? answer : []).map((item) => {
    const x = obj(item);
    const n = obj(x.node);
    return {
      node: {
        id: String(n.id ?? ''),
        kind: String(n.kind ?? 'topic'),
        label: String(n.label ?? ''),
        weight: typeof n.weight === 'number' && Number.isFinite(n.weight) ? n.weight : 0,
        cluster: typeof n.cluster === 'number' ? n.cluster : null,
        sourceIds: Array.isArray(n.sourceIds) ? n.sourceIds.map(String) : [],
        updatedMs: typeof n.updatedMs === 'number' ? n.updatedMs : 0,
      },
      reason: String(x.reason ?? ''),
    };
  });
}

const noop = () => undefined;

export function ConnectionsTab({ vorgang, onOpenNode }: ConnectionsTabProps) {
  const [state, setState] = useState<{ id: string; related: ReturnType<typeof readRelated> } | { id: string; error: string } | null>(null);
  const card = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);

  useEffect(() => {
    let live = true;
    setState(null);
    appCommands.knowledge_related(vorgang.id).then(
      (answer) => live && setState({ id: vorgang.id, related: readRelated(answer) }),
      (e) => live && setState({ id: vorgang.id, error: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [vorgang.id]);

  useEffect(() => {
    const el = card.current;
    if (!el) return;
    const measure = () => setWidth(el.clientWidth);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [state !== null && 'related' in state && state.related.length > 0]);

  const related = state && 'related' in state ? state.related : null;
  const graph = useMemo(
    () => (related ? localSystem(vorgang, related.map((r) => r.node)) : null),
    [related, vorgang.id, vorgang.title, vorgang.recordedMs],
  );

  if (state && 'error' in state) return <p className="brain-error">{state.error}</p>;
  if (!related || !graph) return <Skeleton className="connections-skeleton" />;
  const rows = related.filter((r) => r.node.id !== vorgang.id);
  if (rows.length === 0) {
    return (
      <div className="brain-empty connections-empty">
        <Icon name="orbit" size={24} />
        <h3>{t('brain.entry.title')}</h3>
        <p>{t('brain.entry.none')}</p>
      </div>
    );
  }
  return (
    <div className="connections">
      <section className="brain-card connections-map" ref={card}>
        <h3>{t('brain.entry.title')}</h3>
        <p className="brain-muted">{t('brain.entry.body')}</p>
        <div role="img" aria-label={t('brain.entry.system')} className="connections-graph">
          {width > 0 && (
            <GraphMap2D
              graph={graph}
              layoutKey={`entry:${vorgang.id}`}
              width={width}
              height={280}
              highlight={null}
              focusId={vorgang.id}
              insetRight={0}
              reducedMotion={false}
              onNodeClick={(n: ViewNode) => n.id !== vorgang.id && onOpenNode(n.id)}
              onNodeHover={noop}
              onBackgroundClick={noop}
              onBackgroundDoubleClick={noop}
              onZoom={noop}
            />
          )}
        </div>
      </section>
      <section className="brain-card connections-list">
        <h3>{t('brain.profile.related')}</h3>
        {rows.map(({ node, reason }) => {
          const kind = (node.kind in KIND_COLOURS ? node.kind : 'topic') as ViewKind;
          const colour = KIND_COLOURS[kind].map;
          return (
            <button type="button" key={node.id} className="connections-row" data-node={node.id} onClick={() => onOpenNode(node.id)}>
              <span className="brain-kind-tile" style={{ background: `${colour}1a`, color: colour }}>
                <Icon name={VIEW_ICON[kind]} size={16} />
              </span>
              <span className="brain-row-text">
                <span className="brain-row-label">{node.label}</span>
                <span className="brain-muted">{reason}</span>
              </span>
            </button>
          );
        })}
      </section>
    </div>
  );
}

export default ConnectionsTab;
