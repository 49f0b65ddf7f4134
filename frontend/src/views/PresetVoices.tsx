export default function PresetVoices() {
  return (
    <section aria-labelledby="custom-title">
      <h1 id="custom-title" className="text-2xl font-semibold">
        Preset Voices
      </h1>
    </section>
  );
}
