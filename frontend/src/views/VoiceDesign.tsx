export default function VoiceDesign() {
  return (
    <section aria-labelledby="design-title">
      <h1 id="design-title" className="text-2xl font-semibold">
        Voice Design
      </h1>
    </section>
  );
}
