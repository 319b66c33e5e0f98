import sys, itertools
sys.path.insert(0, __import__("os").path.dirname(__file__))
from ir_collection import load_cisi, evaluate
import vexo_retrieval._engine as e
corpus, queries, qrels = load_cisi()
e.index_corpus(corpus)
zero = {k: 0.0 for k in e.get_default_weights()}
def run(weights):
    return evaluate(lambda q, k: [h["doc_id"] for h in e.retrieve(q, top_k=k, weights=weights)], queries, qrels)
print("bm25", run(zero))
print("default", run(None))
for name in zero:
    for v in (0.05, 0.1, 0.2, 0.4):
        w = dict(zero); w[name] = v
        print(name, v, run(w))
