// The action of a quant or a model already installed: a button to the library page.

export function InLibraryButton({ goLibrary }: { goLibrary: () => void }) {
  return (
    <button type="button" className="btn btn-line btn-sm" onClick={goLibrary}>
      In library ✓
    </button>
  );
}
