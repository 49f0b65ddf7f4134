// Placeholder until this view is built.
export default function PluginsView() {
  return (
    <section aria-labelledby="plugins-title">
      <h1 id="plugins-title" className="text-2xl font-semibold">
        Plugins
      </h1>
    </section>
  );
}
