// The text of an input whose view model echoes every typed text back in its state.
//
// use:echoedValue={text}: the state's text for the field. Each text typed is remembered until
// the state echoes it, so that a late echo of an earlier text never overwrites newer typing,
// while a text the state sets on its own (a field emptied after logout) shows.

const remembered = 50;

export function echoedValue(node, value) {
  // Texts typed and not echoed yet, oldest first.
  let pending = [];

  const onInput = () => {
    pending.push(node.value);
    if (pending.length > remembered) pending.shift();
  };
  const apply = (next) => {
    const text = next ?? '';
    const at = pending.indexOf(text);
    if (at >= 0) {
      pending = pending.slice(at + 1);
      return;
    }
    pending = [];
    if (node.value !== text) node.value = text;
  };

  node.addEventListener('input', onInput);
  apply(value);
  return {
    update: apply,
    destroy() {
      node.removeEventListener('input', onInput);
    },
  };
}
