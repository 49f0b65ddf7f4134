import { describe, expect, it } from "vitest";
import type { JobEvent } from "../bridge";
import { type JobItem, jobClient, jobItemFromRecord, jobTitle, mergeJobEvent, mergeSelected, pageOf, resultLink } from "./queue";

const job = (ID: string, Status: string, extra: Partial<JobItem> = {}): JobItem => ({
  ID,
  JobType: "qwen_design",
  Payload: '{"title":"Hello"}',
  Status,
  Progress: 0,
  CurrentStep: "",
  ProjectID: "p1",
  ...extra,
});

describe("job event merge", () => {
  const listed = [job("a", "queued"), job("b", "running", { Progress: 40, CurrentStep: "Generating" })];

  const cases: { name: string; ev: JobEvent; expect: (out: JobItem[]) => void }[] = [
    {
      name: "job_created for an unknown id adds an unknown item at the front",
      ev: { type: "job_created", job_id: "c", status: "queued", message: "Job queued" },
      expect: (out) => {
        expect(out.map((j) => j.ID)).toEqual(["c", "a", "b"]);
        expect(out[0]).toMatchObject({ JobType: "unknown", Payload: "", Status: "queued", Progress: 0, CurrentStep: "Job queued" });
        expect(jobTitle(out[0])).toBe("unknown");
      },
    },
    {
      name: "job_created without status or message defaults to queued and no step",
      ev: { type: "job_created", job_id: "c" },
      expect: (out) => expect(out[0]).toMatchObject({ Status: "queued", Progress: 0, CurrentStep: "" }),
    },
    {
      name: "job_created for a listed id does not duplicate it nor move it back",
      ev: { type: "job_created", job_id: "b", status: "queued", message: "Job queued" },
      expect: (out) => {
        expect(out).toHaveLength(2);
        expect(out[1]).toMatchObject({ Status: "running", Progress: 40 });
      },
    },
    {
      name: "job_started moves a queued job to running",
      ev: { type: "job_started", job_id: "a", status: "running", message: "Worker 1 started job" },
      expect: (out) => expect(out[0]).toMatchObject({ Status: "running", CurrentStep: "Worker 1 started job", Progress: 0 }),
    },
    {
      name: "a missing key keeps the value it had",
      ev: { type: "job_progress", job_id: "b", message: "GPU released" },
      expect: (out) => expect(out[1]).toMatchObject({ Status: "running", Progress: 40, CurrentStep: "GPU released" }),
    },
    {
      name: "job_completed sets status and progress",
      ev: { type: "job_completed", job_id: "b", status: "completed", progress: 100, message: "Job completed" },
      expect: (out) => expect(out[1]).toMatchObject({ Status: "completed", Progress: 100 }),
    },
    {
      name: "job_cancelled leaves every tab",
      ev: { type: "job_cancelled", job_id: "b", status: "cancelled", message: "Job cancelled" },
      expect: (out) => expect(out[1].Status).toBe("cancelled"),
    },
    {
      name: "an event for an unlisted job other than job_created is ignored",
      ev: { type: "job_progress", job_id: "zzz", status: "running", progress: 10 },
      expect: (out) => expect(out).toBe(listed),
    },
  ];

  it.each(cases)("$name", ({ ev, expect: check }) => {
    const before = JSON.stringify(listed);
    check(mergeJobEvent(listed, ev));
    expect(JSON.stringify(listed)).toBe(before);
  });

  it("updates the selected job the same way, and only that one", () => {
    const sel = job("b", "running");
    expect(mergeSelected(sel, { type: "job_progress", job_id: "b", progress: 70 })?.Progress).toBe(70);
    expect(mergeSelected(sel, { type: "job_progress", job_id: "a", progress: 70 })).toBe(sel);
    expect(mergeSelected(null, { type: "job_progress", job_id: "a", progress: 70 })).toBeNull();
  });

  it("replays a whole job's life", () => {
    let items: JobItem[] = [];
    const events: JobEvent[] = [
      { type: "job_log", job_id: "x", message: "Job created and queued" },
      { type: "job_created", job_id: "x", status: "queued", message: "Job queued" },
      { type: "job_created", job_id: "x", status: "queued", message: "Job queued" },
      { type: "job_started", job_id: "x", status: "running", message: "Worker 1 started job" },
      { type: "job_progress", job_id: "x", status: "running", progress: 30, message: "Generating" },
      { type: "job_failed", job_id: "x", status: "failed", message: "boom" },
    ];
    for (const ev of events) items = mergeJobEvent(items, ev);
    expect(items).toEqual([
      { ID: "x", JobType: "unknown", Payload: "", Status: "failed", Progress: 30, CurrentStep: "boom", ProjectID: "" },
    ]);
  });
});

describe("job records and cards", () => {
  it("reads a ListJobs record", () => {
    const item = jobItemFromRecord({
      ID: "j1",
      ProjectID: { String: "p9", Valid: true },
      JobType: "qwen_generate",
      Status: "running",
      Payload: '{"title":"T"}',
      Progress: 55,
    });
    expect(item).toEqual({ ID: "j1", JobType: "qwen_generate", Payload: '{"title":"T"}', Status: "running", Progress: 55, CurrentStep: "", ProjectID: "p9" });
    expect(jobItemFromRecord({ ID: "j2", ProjectID: { String: "", Valid: false } }).ProjectID).toBe("");
  });

  it.each([
    ['{"title":"My voice"}', "qwen_design", "My voice"],
    ['{"title":""}', "qwen_design", "qwen_design"],
    ['{"text":"x"}', "qwen_custom", "qwen_custom"],
    ["not json", "qwen_generate", "qwen_generate"],
    ['["title"]', "", "Job"],
    ['{"title":5}', "", "Job"],
    ["", "", "Job"],
  ])("title of payload %s with type %s is %s", (Payload, JobType, title) => {
    expect(jobTitle({ Payload, JobType })).toBe(title);
  });

  // The speech API marks its jobs; the badge says "API" and the title leaves out the "API: " it starts with.
  it.each([
    ['{"title":"API: Hello there.","client":"API"}', "API", "Hello there."],
    ['{"title":"The Salt Road — I. Departure","client":"API"}', "API", "The Salt Road — I. Departure"],
    ['{"title":"API: ","client":"API"}', "API", "API: "],
    ['{"title":"API: Hello there."}', null, "API: Hello there."],
    ['{"title":"Greeting","client":""}', null, "Greeting"],
    ['{"title":"Greeting","client":7}', null, "Greeting"],
    ["not json", null, "qwen_custom"],
  ])("payload %s: client %s, title %s", (Payload, client, title) => {
    const item = { Payload, JobType: "qwen_custom" };
    expect(jobClient(item)).toBe(client);
    expect(jobTitle(item)).toBe(title);
  });

  it.each([
    [9, 1, ["1", "2", "3", "4"]],
    [9, 3, ["9"]],
    [9, 7, ["9"]],
    [0, 1, []],
  ])("%d jobs, page %d", (n, page, ids) => {
    const items = Array.from({ length: n }, (_, i) => String(i + 1));
    expect(pageOf(items, page)).toEqual(ids);
  });

  it.each([
    [job("a", "completed"), "/projects/p1/generated"],
    [job("a", "running"), null],
    [job("a", "completed", { ProjectID: "" }), null],
    [job("a", "completed", { JobType: "unknown" }), null],
    [job("a", "completed", { ProjectID: "a b/c" }), "/projects/a%20b%2Fc/generated"],
  ])("result link %#", (item, link) => {
    expect(resultLink(item)).toBe(link);
  });
});
