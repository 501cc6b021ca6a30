import { encode } from "uqr";

/** The modules of a QR code as one SVG path: each dark module a unit square. */
export function qrPath(text: string): { size: number; path: string } {
  const { data, size } = encode(text, { ecc: "M", border: 4 });
  let path = "";
  data.forEach((row, y) =>
    row.forEach((dark, x) => {
      if (dark) path += `M${x} ${y}h1v1h-1z`;
    }),
  );
  return { size, path };
}

export function QrCode({ value, title, pixels = 176 }: { value: string; title: string; pixels?: number }) {
  const { size, path } = qrPath(value);
  return (
    <svg
      data-slot="qr-code"
      role="img"
      aria-label={title}
      width={pixels}
      height={pixels}
      viewBox={`0 0 ${size} ${size}`}
      shape-rendering="crispEdges"
    >
      <title>{title}</title>
      <rect width={size} height={size} fill="#ffffff" />
      <path d={path} fill="#111111" />
    </svg>
  );
}
