// The one way an area's code is loaded on demand: the component is fetched
// on the first mount and kept for later mounts; a failed load shows the
// fallback's failed state and is tried again until it comes.
import type { ComponentType, FunctionComponent, VNode } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { importWithRetry } from './connection';

export function lazyArea<P extends object>(
  load: () => Promise<ComponentType<P>>,
  fallback: (props: P, failed: boolean) => VNode = () => <section class="panel" aria-busy="true" />,
): FunctionComponent<P> {
  let loaded: ComponentType<P> | undefined;
  let loading: Promise<ComponentType<P>> | undefined;
  return function LazyArea(props: P) {
    const [View, setView] = useState<ComponentType<P> | undefined>(() => loaded);
    const [failed, setFailed] = useState(false);
    useEffect(() => {
      if (View) return;
      loading ??= importWithRetry(load, () => setFailed(true));
      void loading.then((v) => {
        loaded = v;
        setView(() => v);
      });
    }, []);
    return View ? <View {...props} /> : fallback(props, failed);
  };
}
