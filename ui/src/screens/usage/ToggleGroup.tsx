// A named group of toggle buttons of which one is pressed.
export function ToggleGroup<T extends string>({
  name,
  items,
  value,
  onChange,
}: {
  name: string;
  items: ReadonlyArray<{ id: T; label: string }>;
  value: T;
  onChange: (next: T) => void;
}) {
  return (
    <div role="group" aria-label={name} className="inline-flex gap-0.5 rounded-md bg-fg/[0.05] p-0.5 text-[12px]">
      {items.map((item) => (
        <button
          key={item.id}
          type="button"
          aria-pressed={item.id === value}
          onClick={() => onChange(item.id)}
          className={`rounded px-2 py-0.5 transition-colors duration-fast ease-calm ${
            item.id === value ? 'bg-canvas text-fg shadow-sm' : 'text-muted hover:text-fg'
          }`}
        >
          {item.label}
        </button>
      ))}
    </div>
  );
}
