/*
 * Turns each atom's neighbourhood into one row of MLIP-4 descriptor values.
 * prepare_mlip4_evaluation, run once the graph and its outputs exist, lists the moments
 * accumulated straight from neighbours, the shared angular products and the nodes that must be
 * evaluated. run_mlip4_parallel maps atomic numbers to species, checks the atoms, lays out one
 * scratch block per thread and calls compute_mlip4_atom for each atom. compute_mlip4_atom
 * accumulates moments over neighbours, evaluates the planned nodes in index order and copies the
 * output nodes into the atom's row.
 */
#include "potential_models/mlip4_descriptor.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "core/numerics.hpp"
#include "potential_models/mlip4_radial_basis.hpp"
#include "potential_models/mtp_parallel.hpp"

namespace kelvane {

namespace {

constexpr const char* kNotFinite = "MLIP-4 MTP features are not finite";
constexpr const char* kUnknownSpecies = "batch contains an atomic number outside MLIP-4 species_order";

struct Mlip4Scratch {
    double* moments;  // N basic moments
    double* radial;   // R
    double* basis;    // B
    double* values;   // one per graph node
    double* powers;   // u_x^0 .. u_x^top
    double* angular;  // one per distinct (a, b, c)
};

struct Mlip4Prepared {
    const Mlip4Context* context;
    std::vector<int32_t> atom_species;  // -1 outside the calculator's species
};

bool evaluated_pair(const AtomNeighbors& entries, int64_t atom, int64_t e, double maxdist, double& r) {
    const int32_t neighbor = entries.neighbors[static_cast<size_t>(e)];
    const int32_t* shift = entries.shifts.data() + 3 * e;
    // Skips the atom's own image with a zero shift.
    if (neighbor == atom && shift[0] == 0 && shift[1] == 0 && shift[2] == 0) return false;
    // A slightly negative squared distance is clamped to zero and then rejected by r > 0.
    r = std::sqrt(std::max(entries.distances_sq[static_cast<size_t>(e)], 0.0));
    return r > 0.0 && r <= maxdist;
}

// Refuses the batch at its first atom, in batch order, whose species is not
// the calculator's or, for "RadialBasisVdwDamped", that has an evaluated pair
// its damping parameters do not cover. Pairs are looked at only when some
// species is not covered: otherwise none can be refused.
void validate_atoms(const Mlip4Prepared& p, int num_threads, ComputeControl& control) {
    const Mlip4Context& ctx = *p.context;
    const Mtp4RadialBasis& basis = ctx.model->radial_basis;
    const StructureBatch& batch = *ctx.batch;
    bool all_covered = true;
    for (int32_t s = 0; s < ctx.model->species_count; ++s) {
        all_covered = all_covered && mlip4_radial_species_covered(basis, s, s);
    }
    if (all_covered) {
        const AtomRange atoms = atoms_in_structures(batch);
        for (int64_t atom = atoms.first; atom < atoms.end; ++atom) {
            if (p.atom_species[static_cast<size_t>(atom)] < 0) throw std::invalid_argument(kUnknownSpecies);
        }
        return;
    }
    ParallelLoopOptions loop;
    loop.num_threads = num_threads;
    loop.count_completed = false;
    const NeighborSearchSpec search{basis.maxdist, false, true};
    parallel_for_atom_neighbors(batch, search, &control, loop, [&](int64_t atom, const AtomNeighbors& entries, int) {
        const int32_t si = p.atom_species[static_cast<size_t>(atom)];
        if (si < 0) throw std::invalid_argument(kUnknownSpecies);
        for (int64_t e = 0; e < entries.size(); ++e) {
            double r = 0.0;
            if (!evaluated_pair(entries, atom, e, basis.maxdist, r)) continue;
            const int32_t sj = p.atom_species[static_cast<size_t>(entries.neighbors[static_cast<size_t>(e)])];
            // A neighbour outside the species is refused when its own turn comes.
            if (sj >= 0) require_mlip4_radial_species(basis, si, sj);
        }
    });
}

void compute_mlip4_atom(const Mlip4Prepared& p, int64_t atom, const AtomNeighbors& entries,
                        const Mlip4Scratch& scratch, ComputeControl& control) {
    const Mlip4Context& ctx = *p.context;
    const Mlip4ModelState& model = *ctx.model;
    const Mtp4RadialBasis& basis = model.radial_basis;
    const int64_t S = model.species_count;
    const int64_t R = model.radial_funcs_count;
    const int64_t B = basis.basis_size;
    std::fill(scratch.moments, scratch.moments + model.basic_moments.size(), 0.0);
    const int32_t si = p.atom_species[static_cast<size_t>(atom)];
    for (int64_t e = 0; e < entries.size(); ++e) {
        // Cancellation is tested once every kMtpNeighborsPerCancelTest neighbours, not on every
        // one.
        if (e % kMtpNeighborsPerCancelTest == kMtpNeighborsPerCancelTest - 1) throw_if_cancelled(control);
        double r = 0.0;
        // Every atom's species was checked before, so every neighbour's is known.
        if (!evaluated_pair(entries, atom, e, basis.maxdist, r)) continue;
        const int32_t sj = p.atom_species[static_cast<size_t>(entries.neighbors[static_cast<size_t>(e)])];
        evaluate_mlip4_radial_basis(basis, entries.distances_sq[static_cast<size_t>(e)], r, si, sj, scratch.basis);
        // This ordered species pair owns an R × B block of coefficients. Radial function k is row
        // k dotted with the basis values, each term multiplied by the model scale.
        const double* coefficients = model.params.data() + (si * S + sj) * R * B;
        for (int64_t k = 0; k < R; ++k) {
            double sum = 0.0;
            for (int64_t l = 0; l < B; ++l) sum += (coefficients[k * B + l] * scratch.basis[l]) * model.scale;
            scratch.radial[k] = sum;
        }
        const double inverse = 1.0 / r;
        const double* v = entries.vectors.data() + 3 * e;
        // Components of the unit direction to the neighbour.
        const double ux = v[0] * inverse;
        const double uy = v[1] * inverse;
        const double uz = v[2] * inverse;
        scratch.powers[0] = 1.0;
        // Only u_x needs a power table up to top_power. u_y powers are multiplied in directly, and
        // u_z appears at most once because moments with c > 1 are never accumulated.
        for (int32_t k = 1; k <= model.top_power; ++k) scratch.powers[k] = scratch.powers[k - 1] * ux;
        // The radial functions share each angular product.
        for (size_t j = 0; j < model.angular_powers.size(); ++j) {
            const auto& [a, b, c] = model.angular_powers[j];
            double product = scratch.powers[a];
            for (int32_t k = 0; k < b; ++k) product *= uy;
            if (c == 1) product *= uz;
            scratch.angular[j] = product;
        }
        // Each accumulated moment adds angular product × radial function mu for this neighbour.
        for (const Mtp4AccumulatedMoment& m : model.accumulated)
            scratch.moments[m.index] = scratch.angular[m.angle] * scratch.radial[m.mu] + scratch.moments[m.index];
    }
    double* values = scratch.values;
    // The plan is ascending, so every child's value is written before its parent reads it; nodes
    // outside the plan are never read.
    for (const int32_t n : model.plan) {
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
    // Rows are atom-major with ctx.count columns, where column col takes output node outputs[col];
    // a non-finite value raises.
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
            // A child at or above its parent would escape the single descending sweep, so it
            // raises a logic error instead.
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
    // Ascending order keeps every child ahead of its parent.
    for (size_t k = 0; k < n; ++k) {
        if (needed[k]) plan.push_back(static_cast<int32_t>(k));
    }
    return plan;
}

void prepare_mlip4_evaluation(Mlip4ModelState& model) {
    model.accumulated.clear();
    model.angular_powers.clear();
    model.top_power = 0;
    // Each distinct (a, b, c) gets one angular slot, shared by every mu, so it is computed once
    // per neighbour.
    std::map<std::array<int32_t, 3>, int32_t> angle_of;
    for (size_t k = 0; k < model.basic_moments.size(); ++k) {
        const auto& [mu, a, b, c] = model.basic_moments[k];
        // Moments with c > 1 come from kind-1 nodes built on lower moments, so they are not
        // accumulated.
        if (c > 1) continue;
        const auto [it, inserted] = angle_of.emplace(std::array<int32_t, 3>{a, b, c},
                                                     static_cast<int32_t>(model.angular_powers.size()));
        if (inserted) model.angular_powers.push_back(it->first);
        model.accumulated.push_back({static_cast<int32_t>(k), mu, it->second});
        model.top_power = std::max(model.top_power, a);
    }
    // Computed last because it needs the outputs and the final node list.
    model.plan = mlip4_evaluation_plan(model);
}

void run_mlip4_parallel(int num_threads, ComputeControl& control, const Mlip4Context& context) {
    const Mlip4ModelState& model = *context.model;
    const StructureBatch& batch = *context.batch;
    Mlip4Prepared p;
    p.context = &context;
    p.atom_species.resize(static_cast<size_t>(batch.n_atoms));
    for (int64_t atom = 0; atom < batch.n_atoms; ++atom) {
        const auto found = context.species->find(batch.numbers[atom]);
        // -1 marks an atomic number outside species_order; validate_atoms refuses it.
        p.atom_species[static_cast<size_t>(atom)] = found == context.species->end() ? -1 : found->second;
    }
    // A cancelled control is raised before the atoms are checked.
    throw_if_cancelled(control);
    // Validation runs before the buffers, so an invalid batch fails before any thread storage is
    // allocated.
    validate_atoms(p, num_threads, control);
    const int64_t moments = static_cast<int64_t>(model.basic_moments.size());
    const int64_t nodes = static_cast<int64_t>(model.nodes.size());
    const int64_t angles = static_cast<int64_t>(model.angular_powers.size());
    // Per-thread layout, in order: moments, R radial values, B basis values, one value per node,
    // top_power + 1 powers of u_x, and the angular products. The slicing below follows the same
    // order.
    const int64_t stride =
        moments + model.radial_funcs_count + model.radial_basis.basis_size + nodes + model.top_power + 1 + angles;
    std::vector<double> storage = mtp_thread_storage(stride, num_threads, "the MLIP-4 moment buffers");
    run_mtp_structures_parallel(batch, model.radial_basis.maxdist, num_threads, control,
                                [&](int64_t atom, const AtomNeighbors& neighbors, int thread) {
                                    // Each thread takes its block at thread ·
                                    // mtp_thread_stride(stride).
                                    double* base = storage.data() + thread * mtp_thread_stride(stride);
                                    Mlip4Scratch scratch{};
                                    scratch.moments = base;
                                    scratch.radial = scratch.moments + moments;
                                    scratch.basis = scratch.radial + model.radial_funcs_count;
                                    scratch.values = scratch.basis + model.radial_basis.basis_size;
                                    scratch.powers = scratch.values + nodes;
                                    scratch.angular = scratch.powers + model.top_power + 1;
                                    compute_mlip4_atom(p, atom, neighbors, scratch, control);
                                });
}

}  // namespace kelvane
