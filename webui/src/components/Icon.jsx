import { useEffect, useState } from 'preact/hooks';

// Each icon is a script of its own, fetched the first time it is shown.
const loaders = Object.fromEntries(
  Object.entries(import.meta.glob('../icons/*.jsx')).map(([path, load]) => [
    path.slice('../icons/'.length, -'.jsx'.length),
    load,
  ]),
);
const loaded = new Map();

function load(name) {
  if (!loaded.has(name)) {
    const loader = loaders[name];
    const promise = loader
      ? loader().then((module) => module.default)
      : Promise.reject(new Error(`icon "${name}" does not exist`));
    loaded.set(
      name,
      promise.catch((error) => {
        console.error(error);
        return null;
      }),
    );
  }
  return loaded.get(name);
}

// An icon by name ("coin-xmr", "ui-close", ...). A missing one is reported on
// the console and leaves its place empty.
export function Icon({ name, ...props }) {
  const [component, setComponent] = useState(null);
  useEffect(() => {
    let current = true;
    load(name).then((found) => {
      if (current) setComponent(() => found);
    });
    return () => {
      current = false;
    };
  }, [name]);
  if (!component) return null;
  const Found = component;
  return <Found {...props} />;
}
