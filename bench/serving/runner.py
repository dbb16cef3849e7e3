"""The runner: a workload's requests on its contenders, in one of two ways.

  one after another  each contender a fresh process: started, all requests, closed; then the next
  alternated         all contenders up at once, one request each in turn, the order reversed every
                     other step, so that the machine's drift hits them alike

Each contender's result is a workload.Result: its figures of every request (as its driver gives
them), the seconds it took to get ready, its resident set when ready and its peak after the last
request.
"""
from serving.contenders import start
from serving.process import log
from serving.workload import Result


def _result(proc, idle):
    return Result(ready=proc.ready, idle_rss=idle)


def run(name, requests, contenders, files, args, alternate):
    """{contender name: result}, in the order of `contenders`."""
    out = {}
    if not alternate:
        for contender in contenders:
            proc = start(contender, files, args)
            try:
                out[contender.name] = result = _result(proc, proc.rss("VmRSS"))
                result.steps = [proc.request(r) for r in requests]
                result.rss = proc.rss()
            finally:
                proc.close()
            log(f"{name} {contender.name}: ready in {proc.ready:.2f}s; " +
                ", ".join(f"{r.wall:.3f}s/{r.generated}c" for r in result.steps))
        return out
    procs = {}
    try:
        for contender in contenders:
            procs[contender.name] = start(contender, files, args)
            log(f"{name}: {contender.name} ready in {procs[contender.name].ready:.2f}s")
        out = {c: _result(p, p.rss("VmRSS")) for c, p in procs.items()}  # resident when all are up
        names = list(procs)
        for k, req in enumerate(requests):
            for c in names if k % 2 == 0 else names[::-1]:
                out[c].steps.append(procs[c].request(req))
            log(f"{name} step {k}: " + ", ".join(f"{c} {out[c].steps[-1].wall:.3f}s/{out[c].steps[-1].prompt}p"
                                                 for c in names))
        for c in names:
            out[c].rss = procs[c].rss()
    finally:
        for p in procs.values():
            p.close()
    return out
