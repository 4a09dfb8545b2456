// The logo mark: a seed outline with a stem and a hub dot.

export function BrandMark({ size = 20 }: { size?: number }) {
  return (
    <svg className="vmk" viewBox="0 0 64 64" width={size} height={size} aria-hidden="true">
      <path className="vo" d="M32 7 C23 18 18 24 18 34 C18 45 24 51 32 57 C40 51 46 45 46 34 C46 24 41 18 32 7 Z" />
      <line className="vo" x1="32" y1="15" x2="32" y2="49" />
      <circle className="vhub" cx="32" cy="31" r="4" />
    </svg>
  );
}
