export default function Icon(props) {
  return (
    <svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" aria-hidden="true" {...props}>
      <circle cx="12" cy="12" r="11" fill="#ff5e18" />
      <text
        x="12"
        y="12"
        dy="0.35em"
        text-anchor="middle"
        font-size="7"
        font-weight="700"
        font-family="sans-serif"
        fill="#ffffff"
      >
        ERG
      </text>
    </svg>
  );
}
