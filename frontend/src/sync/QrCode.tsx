import qrcodegen from 'nayuki-qr-code-generator';

/** Modules of light margin on each side; scanners read 2 well on a white dialog. */
export const QUIET_ZONE = 2;
export const QR_SIZE_PX = 168;

/**
 * The symbol of `text`: one segment in the tightest of numeric, alphanumeric
 * or UTF-8 byte mode, level M kept even where a higher level would fit, the
 * smallest version, the mask of the lowest penalty.
 */
export function qrSymbol(text: string): qrcodegen.QrCode {
  const segments = qrcodegen.QrSegment.makeSegments(text);
  return qrcodegen.QrCode.encodeSegments(segments, qrcodegen.QrCode.Ecc.MEDIUM, 1, 40, -1, false);
}

export interface QrCodeProps {
  text: string;
  /** Width and height in pixels. */
  size?: number;
  label?: string;
}

export function QrCode({ text, size = QR_SIZE_PX, label }: QrCodeProps) {
  const symbol = qrSymbol(text);
  const n = symbol.size;
  const side = n + 2 * QUIET_ZONE;
  const dark = [];
  for (let y = 0; y < n; y++) {
    for (let x = 0; x < n; x++) {
      if (symbol.getModule(x, y)) {
        dark.push(<rect key={y * n + x} x={x + QUIET_ZONE} y={y + QUIET_ZONE} width={1} height={1} fill="#111111" />);
      }
    }
  }
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      className="qr-code"
      width={size}
      height={size}
      viewBox={`0 0 ${side} ${side}`}
      shapeRendering="crispEdges"
      role="img"
      aria-label={label}
      data-modules={n}
    >
      <rect x={0} y={0} width={side} height={side} fill="#ffffff" />
      {dark}
    </svg>
  );
}
