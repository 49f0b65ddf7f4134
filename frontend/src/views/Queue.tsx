// Placeholder until this view is built.
export default function QueueView() {
  return (
    <section aria-labelledby="queue-title">
      <h1 id="queue-title" className="text-2xl font-semibold">
        Tasks
      </h1>
    </section>
  );
}
