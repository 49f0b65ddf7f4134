export default function GeneratedVoices() {
  return (
    <section aria-labelledby="generated-title">
      <h1 id="generated-title" className="text-2xl font-semibold">
        Generated Voices
      </h1>
    </section>
  );
}
