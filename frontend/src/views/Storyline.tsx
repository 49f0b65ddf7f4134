// Placeholder until this view is built.
export default function StorylineView() {
  return (
    <section aria-labelledby="storyline-title">
      <h1 id="storyline-title" className="text-2xl font-semibold">
        Storyline
      </h1>
    </section>
  );
}
