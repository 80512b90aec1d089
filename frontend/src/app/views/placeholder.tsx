// Until a view's own issue lands it is an empty content container.
export function ViewPlaceholder({ name }: { name: string }) {
  return <div className="view-placeholder" data-view={name} />;
}
