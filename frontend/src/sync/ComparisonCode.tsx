import './codes.css';

/** "000042" as "000 042": two groups of three, leading zeros kept. */
export function groupedCode(code: string): string {
  return `${code.slice(0, 3)} ${code.slice(3)}`;
}

export function ComparisonCode({ code }: { code: string }) {
  return <p className="comparison-code tabular">{groupedCode(code)}</p>;
}
