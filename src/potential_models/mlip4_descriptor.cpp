#include "potential_models/mlip4_descriptor.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/numerics.hpp"
#include "potential_models/mlip4_radial_basis.hpp"
#include "potential_models/mtp_parallel.hpp"

namespace kelvane {

namespace {

constexpr const char* kNotFinite = "MLIP-4 MTP features are not finite";

// A basic moment accumulated per pair (z power at most 1).
struct AccumulatedMoment {
    int32_t index;
    int32_t mu;
    int32_t a;
    int32_t b;
    int32_t c;
};

struct Mlip4Scratch {
    double* moments;  // N basic moments
    double* radial;   // R
    double* basis;    // B
    double* values;   // one per graph node
    double* powers;   // u_x^0 .. u_x^top
};

struct Mlip4Prepared {
    const Mlip4Context* context;
    std::vector<int32_t> atom_species;  // -1 outside the calculator's species
    std::vector<AccumulatedMoment> accumulated;
    std::vector<int32_t> plan;
    int32_t top_power = 0;
};

bool evaluated_pair(const NeighborList& list, const Mlip4Prepared& p, int64_t atom, int64_t e, double maxdist,
                    double& r) {
    const int32_t neighbor = list.neighbors[static_cast<size_t>(e)];
    const int32_t* shift = list.shifts.data() + 3 * e;
    if (neighbor == atom && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) return false;
    if (p.atom_species[static_cast<size_t>(neighbor)] < 0) return false;
    r = std::sqrt(std::max(list.distances_sq[static_cast<size_t>(e)], 0.0));
    return r > 0.0 && r <= maxdist;
}

void validate_atoms(const Mlip4Prepared& p) {
    const Mlip4Context& ctx = *p.context;
    const Mtp4RadialBasis& basis = ctx.model->radial_basis;
    const bool damped = basis.kind == Mtp4RadialKind::vdw_damped;
    const StructureBatch& batch = *ctx.batch;
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        for (int64_t atom = batch.offsets[s]; atom < batch.offsets[s + 1]; ++atom) {
            const int32_t si = p.atom_species[static_cast<size_t>(atom)];
            if (si < 0) throw std::invalid_argument("batch contains an atomic number outside MLIP-4 species_order");
            if (!damped) continue;
            for (int64_t e = ctx.list->offsets[atom]; e < ctx.list->offsets[atom + 1]; ++e) {
                double r = 0.0;
                if (!evaluated_pair(*ctx.list, p, atom, e, basis.maxdist, r)) continue;
                require_mlip4_radial_species(basis, si,
                                             p.atom_species[static_cast<size_t>(ctx.list->neighbors[static_cast<size_t>(e)])]);
            }
        }
    }
}

void compute_mlip4_atom(const Mlip4Prepared& p, int64_t atom, const Mlip4Scratch& scratch, ComputeControl& control) {
    const Mlip4Context& ctx = *p.context;
    const Mlip4ModelState& model = *ctx.model;
    const NeighborList& list = *ctx.list;
    const Mtp4RadialBasis& basis = model.radial_basis;
    const int64_t S = model.species_count;
    const int64_t R = model.radial_funcs_count;
    const int64_t B = basis.basis_size;
    std::fill(scratch.moments, scratch.moments + model.basic_moments.size(), 0.0);
    const int32_t si = p.atom_species[static_cast<size_t>(atom)];
    const int64_t begin = list.offsets[atom];
    const int64_t end = list.offsets[atom + 1];
    for (int64_t e = begin; e < end; ++e) {
        if ((e - begin) % kMtpNeighborsPerCancelTest == kMtpNeighborsPerCancelTest - 1) throw_if_cancelled(control);
        double r = 0.0;
        if (!evaluated_pair(list, p, atom, e, basis.maxdist, r)) continue;
        const int32_t sj = p.atom_species[static_cast<size_t>(list.neighbors[static_cast<size_t>(e)])];
        evaluate_mlip4_radial_basis(basis, list.distances_sq[static_cast<size_t>(e)], r, si, sj, scratch.basis);
        const double* coefficients = model.params.data() + (si * S + sj) * R * B;
        for (int64_t k = 0; k < R; ++k) {
            double sum = 0.0;
            for (int64_t l = 0; l < B; ++l) sum += (coefficients[k * B + l] * scratch.basis[l]) * model.scale;
            scratch.radial[k] = sum;
        }
        const double inverse = 1.0 / r;
        const double* v = list.vectors.data() + 3 * e;
        const double ux = v[0] * inverse;
        const double uy = v[1] * inverse;
        const double uz = v[2] * inverse;
        scratch.powers[0] = 1.0;
        for (int32_t k = 1; k <= p.top_power; ++k) scratch.powers[k] = scratch.powers[k - 1] * ux;
        for (const AccumulatedMoment& m : p.accumulated) {
            double product = scratch.powers[m.a];
            for (int32_t k = 0; k < m.b; ++k) product *= uy;
            if (m.c == 1) product *= uz;
            scratch.moments[m.index] = product * scratch.radial[m.mu] + scratch.moments[m.index];
        }
    }
    double* values = scratch.values;
    for (const int32_t n : p.plan) {
        const Mtp4Node& node = model.nodes[static_cast<size_t>(n)];
        double value = 0.0;
        if (node.kind == 0) {
            value = scratch.moments[node.moment];
        } else if (node.kind == 1) {
            for (const Mtp4Term& t : node.terms) value += values[t.node] * t.coefficient;
        } else {
            for (const Mtp4Product& q : node.products)
                value += (static_cast<double>(q.coefficient) * values[q.a]) * values[q.b];
        }
        values[n] = value;
    }
    double* row = ctx.out + atom * ctx.count;
    for (int64_t col = 0; col < ctx.count; ++col) row[col] = values[model.outputs[static_cast<size_t>(col)]];
    require_finite_values(row, ctx.count, kNotFinite);
}

}  // namespace

std::vector<int32_t> mlip4_evaluation_plan(const Mlip4ModelState& model) {
    const size_t n = model.nodes.size();
    std::vector<char> needed(n, 0);
    for (const int32_t o : model.outputs) needed[static_cast<size_t>(o)] = 1;
    // Children have smaller indices than their parents (the graph is built
    // bottom-up), so one descending sweep marks every node an output needs.
    for (size_t k = n; k-- > 0;) {
        if (!needed[k]) continue;
        const Mtp4Node& node = model.nodes[k];
        for (const Mtp4Term& t : node.terms) {
            if (static_cast<size_t>(t.node) >= k) throw std::logic_error("MLIP-4 graph is not ordered");
            needed[static_cast<size_t>(t.node)] = 1;
        }
        for (const Mtp4Product& q : node.products) {
            if (static_cast<size_t>(q.a) >= k || static_cast<size_t>(q.b) >= k)
                throw std::logic_error("MLIP-4 graph is not ordered");
            needed[static_cast<size_t>(q.a)] = needed[static_cast<size_t>(q.b)] = 1;
        }
    }
    std::vector<int32_t> plan;
    for (size_t k = 0; k < n; ++k) {
        if (needed[k]) plan.push_back(static_cast<int32_t>(k));
    }
    return plan;
}

void run_mlip4_parallel(int64_t n_structures, int num_threads, ComputeControl& control, const Mlip4Context& context) {
    const Mlip4ModelState& model = *context.model;
    const StructureBatch& batch = *context.batch;
    Mlip4Prepared p;
    p.context = &context;
    p.atom_species.resize(static_cast<size_t>(batch.n_atoms));
    for (int64_t atom = 0; atom < batch.n_atoms; ++atom) {
        const auto found = context.species->find(batch.numbers[atom]);
        p.atom_species[static_cast<size_t>(atom)] = found == context.species->end() ? -1 : found->second;
    }
    validate_atoms(p);
    (void)n_structures;  // the batch holds it; the loop runs over its structures
    for (size_t k = 0; k < model.basic_moments.size(); ++k) {
        const auto& [mu, a, b, c] = model.basic_moments[k];
        if (c > 1) continue;
        p.accumulated.push_back({static_cast<int32_t>(k), mu, a, b, c});
        p.top_power = std::max(p.top_power, a);
    }
    p.plan = mlip4_evaluation_plan(model);
    const int64_t moments = static_cast<int64_t>(model.basic_moments.size());
    const int64_t nodes = static_cast<int64_t>(model.nodes.size());
    const int64_t stride =
        moments + model.radial_funcs_count + model.radial_basis.basis_size + nodes + p.top_power + 1;
    std::vector<double> storage = mtp_thread_storage(stride, num_threads, "the MLIP-4 moment buffers");
    run_mtp_structures_parallel(batch, num_threads, control, [&](int64_t atom, int thread) {
        double* base = storage.data() + thread * mtp_thread_stride(stride);
        Mlip4Scratch scratch{};
        scratch.moments = base;
        scratch.radial = scratch.moments + moments;
        scratch.basis = scratch.radial + model.radial_funcs_count;
        scratch.values = scratch.basis + model.radial_basis.basis_size;
        scratch.powers = scratch.values + nodes;
        compute_mlip4_atom(p, atom, scratch, control);
    });
}

}  // namespace kelvane
