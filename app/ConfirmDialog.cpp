// The dialog kit's one entry point that needs the main component: building and wiring a dialog and
// handing it to the main component's dialog stack.

#include "ui/OrvaneDialog.h"

#include "app/MainComponent.h"

namespace OrvaneDialog
{
void showConfirmDialog (MainComponent* parent, const juce::String& title, const juce::String& message,
                        const juce::String& confirmText, const juce::String& cancelText,
                        std::function<void (int)> onResult)
{
    if (parent == nullptr)
        return;

    auto content = std::make_unique<ConfirmContent> (title, message, confirmText, cancelText);
    auto* contentPtr = content.get();

    auto host = std::make_unique<EmbeddedDialogHost> (std::move (content));
    auto* hostPtr = host.get();

    juce::Component::SafePointer<MainComponent> weakParent (parent);
    juce::Component::SafePointer<juce::Component> weakContent (contentPtr);
    juce::Component::SafePointer<EmbeddedDialogHost> weakHost (hostPtr);

    hostPtr->setFinishCallback ([weakParent, weakContent, weakHost, onResult] (int result) {
        if (weakParent == nullptr)
            return;

        if (onResult != nullptr && weakContent != nullptr)
            onResult (result);

        // The result callback may have closed the window's content or this dialog already.
        if (auto* main = weakParent.getComponent())
            if (auto* h = weakHost.getComponent())
                main->dismissEmbeddedDialog (h);
    });

    parent->showEmbeddedDialog (std::move (host));

    // showEmbeddedDialog may refuse the dialog (and delete it).
    if (weakHost == nullptr)
        return;

    contentPtr->getConfirmButton().onClick = [weakHost] { if (auto* h = weakHost.getComponent()) h->finish (1); };
    contentPtr->getCancelButton().onClick = [weakHost] { if (auto* h = weakHost.getComponent()) h->finish (0); };
    hostPtr->setLookAndFeel (&contentPtr->getDialogLookAndFeel());
}
} // namespace OrvaneDialog
