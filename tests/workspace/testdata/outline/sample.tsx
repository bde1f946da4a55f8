import { useState } from "react";

export function Counter(props: { start: number }) {
  const [n, setN] = useState(props.start);
  return <button onClick={() => setN(n + 1)}>{n}</button>;
}

export const Label = ({ text }: { text: string }) => <span>{text}</span>;

interface Props {
  title: string;
}
