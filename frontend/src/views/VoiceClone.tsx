export default function VoiceClone() {
  return (
    <section aria-labelledby="clone-title">
      <h1 id="clone-title" className="text-2xl font-semibold">
        Voice Clone
      </h1>
    </section>
  );
}
