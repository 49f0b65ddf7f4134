export default function ReferenceLibrary() {
  return (
    <section aria-labelledby="library-title">
      <h1 id="library-title" className="text-2xl font-semibold">
        Reference Library
      </h1>
    </section>
  );
}
