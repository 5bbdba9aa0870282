// Work that must happen before a page is printed to PDF (the diagrams draw
// themselves again in the print palette) and after (back to the screen).
export type PrintPrepHook = (print: boolean) => Promise<unknown>;

const next_frame = () =>
  new Promise<void>((resolve) => {
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => resolve());
    else setTimeout(resolve, 16);
  });

export function create_print_prep() {
  const hooks = new Set<PrintPrepHook>();
  return {
    add(hook: PrintPrepHook): () => void {
      hooks.add(hook);
      return () => {
        hooks.delete(hook);
      };
    },
    /** Every hook at once; a failing hook is ignored. Then one animation frame. */
    async run(print: boolean): Promise<void> {
      await Promise.allSettled([...hooks].map((h) => Promise.resolve().then(() => h(print))));
      await next_frame();
    },
    size: () => hooks.size,
  };
}

export const print_prep = create_print_prep();
export { next_frame };
