import type { Context } from "preact";
import { useContext } from "preact/hooks";

/** The value of a component's own context; its parts fail loudly outside their root. */
export function useRequiredContext<T>(context: Context<T | null>, owner: string): T {
  const value = useContext(context);
  if (!value) throw new Error(`${owner} parts must be used inside ${owner}`);
  return value;
}
