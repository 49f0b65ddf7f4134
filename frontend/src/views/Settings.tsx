// Placeholder until this view is built.
export default function SettingsView() {
  return (
    <section aria-labelledby="settings-title">
      <h1 id="settings-title" className="text-2xl font-semibold">
        Settings
      </h1>
    </section>
  );
}
