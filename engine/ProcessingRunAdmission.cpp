// Admission: before anything is written, every file (a trusted one by its preflight record) and
// every L/R pair to be joined must pass the checks, in turn or in jobs.
#include "engine/ProcessingRunParts.h"

using namespace processingRunParts;

namespace
{
const juce::String outsideTargetText ("File lies outside the target folder.");
} // namespace

ProcessingRun::Outcome ProcessingRun::admit()
{
    if (stopRequested())
        return Outcome::Stopped;

    proofs.assign (files.size(), {});
    trustedRecords.assign (files.size(), nullptr);

    const auto outcome = jobs > 1 && files.size() > 1 ? admitFilesInJobs() : admitFilesInTurn();
    if (outcome != Outcome::Finished || ! settings.joinLRMonoPairs)
        return outcome;
    return admitPairs();
}

ProcessingRun::Outcome ProcessingRun::admitFilesInTurn()
{
    for (size_t i = 0; i < files.size(); ++i)
    {
        const auto& file = files[i];
        const auto text = admitFile (formatManager, i);
        if (stopRequested())
            return Outcome::Stopped;

        if (text.isNotEmpty())
        {
            reportError (ErrorKind::Processing, escapeControlCharacters (file.getFileName()) + ": " + text);
            return Outcome::Failed;
        }
    }
    return Outcome::Finished;
}

juce::String ProcessingRun::admitFile (juce::AudioFormatManager& manager, size_t index)
{
    // A source outside the target folder would have its output placed outside the output folder
    // (outputs mirror the source's path relative to the target folder).
    const auto& file = files[index];
    if (! file.isAChildOf (targetFolder))
        return outsideTargetText;

    // A source unchanged since the preflight checked it under these settings passed that check
    // (a failed one blocks the run); any other is checked as it is now.
    auto& proof = proofs[index];
    proof.identity = sourceIdentityOf (file);
    if (const auto* record = trustedRecord (index); record != nullptr && record->checkText.isEmpty()
                                                    && record->provenFor (settings.checks, proof.identity))
    {
        trustedRecords[index] = record;
        proof.hash = record->proof.hash;
        return {};
    }

    return preflightCheck (manager, file, settings.checks, false);
}

const PreflightFileRecord* ProcessingRun::trustedRecord (size_t index) const
{
    // The records are in the preflight's file order, which is the run's.
    const auto& file = files[index];
    const auto& all = *records;
    if (index < all.size() && all[index].file == file)
        return &all[index];
    for (const auto& record : all)
        if (record.file == file)
            return &record;
    return nullptr;
}

MeasureRequest ProcessingRun::measureRequest() const
{
    const auto& checks = settings.checks;
    return measureRequestFor (checks, (checks.detectDupEmpty && checks.skipEmptyAndDup) || checks.detectClipped);
}

ProcessingRun::Outcome ProcessingRun::admitFilesInJobs()
{
    // Every file is checked by a job; the first refusal in file order is the one reported, as
    // with one job.
    const auto count = files.size();
    std::vector<juce::String> texts (count);
    std::vector<char> checked (count, 0);
    std::mutex stateMutex; // guards texts and checked
    std::atomic<bool> outOfMemory { false };
    JobThreads jobThreads (std::min (jobs, static_cast<int> (count))); // last: its threads end first
    if (jobThreads.getNumStarted() == 0)
        return admitFilesInTurn(); // no thread could be started: the files are checked here

    for (size_t i = 0; i < count; ++i)
    {
        jobThreads.add ([&, this, i] (juce::AudioFormatManager& manager) {
            try
            {
                auto text = admitFile (manager, i);
                const std::lock_guard<std::mutex> lock (stateMutex);
                texts[i] = std::move (text);
                checked[i] = 1;
            }
            catch (const std::bad_alloc&)
            {
                outOfMemory = true;
            }
        });
    }

    for (size_t next = 0;;)
    {
        for (;;)
        {
            juce::String text;
            {
                const std::lock_guard<std::mutex> lock (stateMutex);
                if (next == count || checked[next] == 0)
                    break;
                text = texts[next];
            }
            if (text.isNotEmpty())
            {
                jobThreads.stop();
                reportError (ErrorKind::Processing, escapeControlCharacters (files[next].getFileName()) + ": " + text);
                return Outcome::Failed;
            }
            ++next;
        }

        if (next == count)
            return Outcome::Finished;
        if (stopRequested())
            return Outcome::Stopped;
        if (outOfMemory)
        {
            jobThreads.stop();
            jobThreads.waitUntilIdle();
            throw std::bad_alloc();
        }
        jobThreads.waitForTask (10);
    }
}

ProcessingRun::Outcome ProcessingRun::admitPairs()
{
    // The warnings of the pair scan are the preflight's business; the run only joins what it accepts.
    const auto acceptedPairs = findLRPairs (formatManager, files, targetFolder, true).pairs;
    if (stopRequested())
        return Outcome::Stopped;

    // Each member's proof: its identity at admission, and the hash of its bytes. A trusted member's
    // hash is the preflight's; any other's is taken from what its check here reads, and the member
    // must still be what its admission found.
    std::map<juce::String, size_t> indexOfFile;
    if (! acceptedPairs.empty())
        for (size_t i = 0; i < files.size(); ++i)
            indexOfFile.emplace (files[i].getFullPathName(), i);
    std::map<juce::String, SourceProof> memberProofs;

    for (const auto& pair : acceptedPairs)
    {
        for (const auto* member : { &pair.left, &pair.right })
        {
            const auto found = indexOfFile.find (member->getFullPathName());
            auto proof = found != indexOfFile.end() ? proofs[found->second] : SourceProof { sourceIdentityOf (*member), {} };
            juce::String text;
            if (proof.hash.has_value())
            {
                text = preflightCheck (formatManager, *member, settings.checks, true);
            }
            else
            {
                SourceWatch watch (*member, proof);
                text = preflightCheck (formatManager, *member, settings.checks, true);
                if (text.isEmpty() && ! stopRequested() && watch.sourceStillAsProven (true))
                    proof = watch.reference();
            }
            memberProofs[member->getFullPathName()] = std::move (proof);
            if (stopRequested())
                return Outcome::Stopped;

            if (text.isNotEmpty())
            {
                reportError (ErrorKind::Processing, escapeControlCharacters (member->getFileName()) + ": " + text);
                return Outcome::Failed;
            }
        }
    }

    for (const auto& pair : acceptedPairs)
    {
        if (! pairFitsInMemory (pair, settings.checks.targetSampleRate))
        {
            reportError (ErrorKind::Processing,
                         escapeControlCharacters (pair.left.getFileName() + " + " + pair.right.getFileName()) + lrPairTooLargeText);
            return Outcome::Failed;
        }
    }

    for (const auto& pair : acceptedPairs)
    {
        pairMembers.insert (pair.left.getFullPathName());
        pairMembers.insert (pair.right.getFullPathName());
        const PairToJoin toJoin { { pair.left, pair.right, pair.lengthInSamples, pair.sampleRate },
                                  pair.baseName,
                                  pair.leftIndex,
                                  pair.bitsPerSample,
                                  pair.needsPadding,
                                  memberProofs[pair.left.getFullPathName()],
                                  memberProofs[pair.right.getFullPathName()] };
        pairsByLeftFile.emplace (pair.left.getFullPathName(), toJoin);
    }

    return Outcome::Finished;
}
