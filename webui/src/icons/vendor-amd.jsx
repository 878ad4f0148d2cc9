export default function Icon(props) {
  return (
    <svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" aria-hidden="true" {...props}>
      <rect x="0.5" y="4" width="23" height="16" rx="3" fill="#ed1c24" />
      <text
        x="12"
        y="12"
        dy="0.35em"
        text-anchor="middle"
        font-size="8"
        font-weight="800"
        font-family="sans-serif"
        fill="#ffffff"
      >
        AMD
      </text>
    </svg>
  );
}
