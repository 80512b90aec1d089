import { useMemo } from 'react';
import { compareTexts } from './wordDiff';

export function WordDiff({ before, after }: { before: string; after: string }) {
  const result = useMemo(() => compareTexts(before, after), [before, after]);
  if (result.byLines) {
    return (
      <div className="word-diff word-diff-lines">
        {result.parts.map((part, i) => (
          <div key={i} className={`word-diff-${part.kind}`}>
            {part.text}
          </div>
        ))}
      </div>
    );
  }
  return (
    <div className="word-diff">
      {result.parts.map((part, i) => (
        <span key={i}>
          <span className={`word-diff-${part.kind}`}>{part.text}</span>{' '}
        </span>
      ))}
    </div>
  );
}
